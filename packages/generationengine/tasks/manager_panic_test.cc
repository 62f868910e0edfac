// Throws from the store, the registry's hooks or a provider inside the manager: the start fails
// with an error, a task thread takes a throw as its step's failure, every call ends, and Close
// comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/generationengine/tasks/manager.h"
#include "packages/generationengine/tasks/test_fixture.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::generationengine::tasks {
namespace {

using Publish = ReceiptSubmitter::Publish;

// A store over a memory store that throws from the operation named by ThrowIn, as a broken
// store would. Offers only the required face, so recovery reads List.
class ThrowingStore : public Store {
 public:
  explicit ThrowingStore(std::shared_ptr<testing::MemoryStore> inner) : inner_(std::move(inner)) {}

  void ThrowIn(std::string operation) {
    std::lock_guard lock(mu_);
    throws_in_ = std::move(operation);
  }

  Error Create(const Context& ctx, const Task& task) override {
    Check("create");
    return inner_->Create(ctx, task);
  }
  Result<Task> Get(const Context& ctx, const std::string& id) override {
    Check("get");
    return inner_->Get(ctx, id);
  }
  Result<std::vector<Task>> List(const Context& ctx) override {
    Check("list");
    return inner_->List(ctx);
  }
  Error Update(const Context& ctx, const Task& task, uint64_t expected) override {
    Check("update");
    return inner_->Update(ctx, task, expected);
  }

 protected:
  void Check(const std::string& operation) {
    std::lock_guard lock(mu_);
    if (operation == throws_in_) throw std::runtime_error(operation + " broke");
  }

  const std::shared_ptr<testing::MemoryStore> inner_;

 private:
  std::mutex mu_;
  std::string throws_in_;
};

// The same with paged recovery reads.
class ThrowingPagedStore final : public ThrowingStore, public RecoveryStore {
 public:
  using ThrowingStore::ThrowingStore;

  Result<uint64_t> RecoveryHighWater(const Context& ctx) override {
    Check("high water");
    return inner_->RecoveryHighWater(ctx);
  }
  Result<std::vector<Task>> RecoveryPage(const Context& ctx, uint64_t after, int limit) override {
    Check("page");
    return inner_->RecoveryPage(ctx, after, limit);
  }
};

// Stopped between the slot grant and a recorded remote id: recovery settles it with a write.
Task SubmittingTask(const std::string& id, uint64_t order) {
  Task task = testing::QueuedTask(id, order);
  task.pending.reset();
  task.status = std::string(kStatusSubmitting);
  task.slot_held = true;
  return task;
}

class ManagerPanicTest : public ManagerFixture {
 protected:
  std::unique_ptr<Manager> MustManager(std::shared_ptr<Store> store) {
    Result<std::unique_ptr<Manager>> manager =
        NewManager(Context::Background(), registry_.get(), std::move(store), kInterval);
    EXPECT_TRUE(manager.ok()) << manager.error().Message();
    return manager.ok() ? std::move(*manager) : nullptr;
  }

  // The start as a caller sees it: a throw that escapes it fails the test instead.
  static Error StartOf(Manager& manager) {
    try {
      return manager.Start(Context::Background());
    } catch (...) {
      ADD_FAILURE() << "Start threw";
      return Error("Start threw");
    }
  }

  // Close must come back on its own; the deadline only keeps a hang from stopping the binary,
  // and a manager that did not close is leaked so that its destructor cannot hang either.
  static void ExpectCloses(std::unique_ptr<Manager>& manager) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Error closed = manager->Close(ctx);
    cancel();
    EXPECT_FALSE(closed) << closed.Message();
    if (closed) manager.release();
  }
};

TEST_F(ManagerPanicTest, AStoreThrowDuringRecoveryFailsTheStartAndCloseReturns) {
  const struct {
    std::string name;
    bool paged;
    std::string throws_in;
  } cases[] = {
      {"high water", true, "high water"},     {"page", true, "page"},
      {"paged settlement", true, "update"},   {"list", false, "list"},
      {"listed settlement", false, "update"},
  };
  BuildRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<testing::MemoryStore>();
    memory->Put(testing::QueuedTask("queued", 1));
    memory->Put(SubmittingTask("interrupted", 2));
    std::shared_ptr<ThrowingStore> store = c.paged ? std::make_shared<ThrowingPagedStore>(memory)
                                                   : std::make_shared<ThrowingStore>(memory);
    store->ThrowIn(c.throws_in);
    std::unique_ptr<Manager> manager = MustManager(store);
    ASSERT_TRUE(manager);

    Error started = StartOf(*manager);
    EXPECT_TRUE(Is(started, ErrRecoveryPanic())) << started.Message();
    EXPECT_EQ(started.Message(), "task recovery panic: " + c.throws_in + " broke");
    EXPECT_TRUE(Is(manager->Start(Context::Background()), ErrManagerClosed()));
    EXPECT_TRUE(Is(manager->Get(Context::Background(), "queued").error(), ErrManagerClosed()));
    ExpectCloses(manager);
    // Nothing was settled: the next start finds the records as they were.
    Result<Task> interrupted = memory->Get(Context::Background(), "interrupted");
    PLUVO_ASSERT_OK(interrupted);
    EXPECT_EQ(interrupted->status, "submitting");
    EXPECT_EQ(interrupted->revision, 1u);
  }
}

TEST_F(ManagerPanicTest, AHookThrowDuringRecoveryFailsTheStartAndCloseReturns) {
  // The user's queue limits are read while the saved queue of the queued task is restored.
  BuildRegistry();
  registry_->SetQueueLimitResolver([](const QueueSpec&) -> int { throw 42; });
  store_->Put(testing::QueuedTask("queued", 1));
  std::unique_ptr<Manager> manager = MustManager(store_);
  ASSERT_TRUE(manager);

  Error started = StartOf(*manager);
  EXPECT_TRUE(Is(started, ErrRecoveryPanic())) << started.Message();
  EXPECT_EQ(started.Message(), "task recovery panic: unknown exception");
  EXPECT_TRUE(
      Is(manager->Submit(Context::Background(), "t", VideoRequest()).error(), ErrManagerClosed()));
  ExpectCloses(manager);
  EXPECT_EQ(store_->Updates(), 0);
}

TEST_F(ManagerPanicTest, AStoreThrowInACallEndsTheCallAndCloseReturns) {
  const struct {
    std::string name;
    std::string throws_in;
    std::function<void(Manager&)> call;
  } cases[] = {
      {"get", "get", [](Manager& m) { (void)m.Get(Context::Background(), "queued"); }},
      {"list", "list", [](Manager& m) { (void)m.List(Context::Background()); }},
      {"cancel", "get", [](Manager& m) { (void)m.Cancel(Context::Background(), "queued"); }},
      {"submit", "get",
       [](Manager& m) { (void)m.Submit(Context::Background(), "t", VideoRequest()); }},
      {"confirm", "get",
       [](Manager& m) { (void)m.ConfirmRemoteEnded(Context::Background(), "queued"); }},
      {"busy", "list", [](Manager& m) { (void)m.Busy(Context::Background(), {}); }},
  };
  BuildRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ThrowingStore>(std::make_shared<testing::MemoryStore>());
    std::unique_ptr<Manager> manager = MustManager(store);
    ASSERT_TRUE(manager);
    PLUVO_ASSERT_OK(manager->Start(Context::Background()));
    store->ThrowIn(c.throws_in);
    EXPECT_THROW(c.call(*manager), std::runtime_error);
    ExpectCloses(manager);
  }
}

TEST_F(ManagerPanicTest, AThrowInATaskThreadIsTheFailureOfItsStep) {
  using Script = runtime::testing::AsyncScript;
  const struct {
    std::string name;
    std::function<void(Script&)> script;
    bool binder_throws;
    std::string status;
    std::string issue;
    bool slot_held;
    int submits;
  } cases[] = {
      // The remote side may hold the task: it stays uncertain and is never submitted again.
      {"submit",
       [](Script& script) {
         script.submit = [](const Context&, const Request&, const Publish*) -> Result<TaskHandle> {
           throw std::runtime_error("submit broke");
         };
       },
       false, "unknown", "submission_receipt_missing", true, 1},
      // A poll that throws is a poll that failed: the next one finishes the task.
      {"poll",
       [](Script& script) {
         script.poll = [&script](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
           if (script.polls <= 2) throw std::runtime_error("poll broke");
           return TaskUpdate{.status = "completed", .progress = 1};
         };
       },
       false, "completed", "", false, 1},
      // A context that cannot be bound is input that cannot be restored yet: it stays queued.
      {"binder", [](Script&) {}, true, "queued", "queue_unavailable", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    store_ = std::make_shared<testing::MemoryStore>();
    c.script(*script_);
    BuildRegistry();
    manager_ = MustManager(store_);
    ASSERT_TRUE(manager_);
    if (c.binder_throws) {
      PLUVO_ASSERT_OK(manager_->SetExecutionContextBinder(
          [](const Context&, const std::string&) -> Result<Context> {
            throw std::runtime_error("binder broke");
          }));
    }
    PLUVO_ASSERT_OK(manager_->Start(Context::Background()));
    MustSubmit("t", VideoRequest());
    ASSERT_TRUE(
        WaitFor("t", [&](const Task& t) { return t.status == c.status && t.issue == c.issue; }));
    const Task task = Read("t");
    EXPECT_EQ(task.slot_held, c.slot_held);
    EXPECT_EQ(script_->submits, c.submits);
    ExpectCloses(manager_);
    manager_.reset();
    PLUVO_EXPECT_OK(registry_->Close(Context::Background()));
  }
}

}  // namespace
}  // namespace pluvo::generationengine::tasks
