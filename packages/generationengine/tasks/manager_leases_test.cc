// Several processes on one store: each stored task runs in exactly one of them, a cancel
// written through any reaches the one that runs it, and a stopped process's tasks are taken
// over once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_async.h"
#include "packages/generationengine/tasks/manager.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::generationengine::tasks {
namespace {

using namespace std::chrono_literals;

// One lease table for every process, as the shared database keeps it.
class LeaseTable {
 public:
  bool Take(const std::string& id, const std::string& owner, bool only_if_free) {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it != rows_.end() && !dead_.count(it->second)) {
      if (only_if_free || it->second != owner) return false;
    }
    rows_[id] = owner;
    ++claims_[owner];
    claimed_[owner].insert(id);
    return true;
  }
  void Drop(const std::string& id, const std::string& owner) {
    std::lock_guard lock(mu_);
    if (dead_.count(owner)) return;  // a killed process writes nothing
    auto it = rows_.find(id);
    if (it != rows_.end() && it->second == owner) rows_.erase(it);
  }
  // The owner stops renewing: its leases run out and it releases nothing any more.
  void Kill(const std::string& owner) {
    std::lock_guard lock(mu_);
    dead_.insert(owner);
  }
  std::string Holder(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    return it == rows_.end() || dead_.count(it->second) ? "" : it->second;
  }
  int Claims(const std::string& owner) {
    std::lock_guard lock(mu_);
    return claims_[owner];
  }
  // Every task owner ever took, whatever became of its lease since.
  std::set<std::string> Claimed(const std::string& owner) {
    std::lock_guard lock(mu_);
    return claimed_[owner];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> rows_;
  std::set<std::string> dead_;
  std::map<std::string, int> claims_;
  std::map<std::string, std::set<std::string>> claimed_;
};

class ProcessLeases final : public TaskLeases {
 public:
  ProcessLeases(std::shared_ptr<LeaseTable> table, std::string owner)
      : table_(std::move(table)), owner_(std::move(owner)) {}
  Error Acquire(const Context&, const std::string& id) override {
    if (cut_off_) return Error("database unreachable");
    return table_->Take(id, owner_, /*only_if_free=*/true) ? Error() : Error("leased already");
  }
  Result<bool> Claim(const Context&, const std::string& id) override {
    if (cut_off_) return Error("database unreachable");
    return table_->Take(id, owner_, /*only_if_free=*/true);
  }
  void Release(const std::string& id) override { table_->Drop(id, owner_); }
  void OnLost(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    lost_ = std::move(handler);
  }
  // As the renewer does when it could not renew the task's lease in time: the process is
  // cut off from the leases from then on, but for giving them up.
  void Lose(const std::string& id) {
    cut_off_ = true;
    std::lock_guard lock(mu_);
    if (lost_) lost_(id);
  }

 private:
  std::shared_ptr<LeaseTable> table_;
  std::string owner_;
  std::atomic<bool> cut_off_ = false;
  std::mutex mu_;
  std::function<void(const std::string&)> lost_;
};

// A process: its own registry over one scripted plug-in ("p", route "vid", one slot) and a
// manager over the shared store.
struct Process {
  std::string name;
  std::shared_ptr<runtime::testing::AsyncScript> script =
      std::make_shared<runtime::testing::AsyncScript>();
  std::unique_ptr<runtime::Registry> registry;
  std::shared_ptr<ProcessLeases> leases;
  std::unique_ptr<Manager> manager;

  ~Process() {
    if (manager) manager->Close(Context::Background()).Ignore();
    manager.reset();
    if (registry) registry->Close(Context::Background()).Ignore();
  }
};

class ManagerLeasesTest : public ::testing::Test {
 protected:
  // Remote tasks stay running until finish is set.
  std::unique_ptr<Process> Start(const std::string& name) {
    auto process = std::make_unique<Process>();
    process->name = name;
    process->script->poll = [this](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
      TaskUpdate update;
      update.status = finish_ ? "completed" : "running";
      return update;
    };
    process->script->cancel = [](const Context&, const TaskHandle&) -> Result<bool> {
      return true;
    };
    Result<std::unique_ptr<runtime::Registry>> registry =
        runtime::NewRegistry({runtime::testing::AsyncPlugin(
            "p", {runtime::testing::AsyncRoute("vid")}, process->script, /*limit=*/1)});
    EXPECT_TRUE(registry.ok());
    if (!registry.ok()) return process;
    process->registry = std::move(*registry);
    process->leases = std::make_shared<ProcessLeases>(table_, name);
    Result<std::unique_ptr<Manager>> manager =
        NewManager(Context::Background(), process->registry.get(), store_, 10ms,
                   TaskLeaseOptions{.leases = process->leases, .adopt_every = 30ms});
    EXPECT_TRUE(manager.ok());
    if (!manager.ok()) return process;
    process->manager = std::move(*manager);
    PLUVO_EXPECT_OK(process->manager->Start(Context::Background()));
    return process;
  }

  static Request VideoRequest(const std::string& prompt) {
    Request request = testing::SavedRequest();
    request.prompt = prompt;
    return request;
  }

  Task Stored(const std::string& id) {
    Result<Task> task = store_->Get(Context::Background(), id);
    return task.ok() ? *task : Task{};
  }

  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<LeaseTable> table_ = std::make_shared<LeaseTable>();
  std::atomic<bool> finish_ = false;
};

TEST_F(ManagerLeasesTest, EachTaskRunsInOneProcessAndACancelThroughAnotherReachesIt) {
  std::unique_ptr<Process> a = Start("a");
  PLUVO_ASSERT_OK(a->manager->Submit(Context::Background(), "first", VideoRequest("first")));
  PLUVO_ASSERT_OK(a->manager->Submit(Context::Background(), "second", VideoRequest("second")));
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored("first").status == "running"; }));

  // A second process starting beside the first recovers nothing of its tasks...
  std::unique_ptr<Process> b = Start("b");
  std::this_thread::sleep_for(150ms);  // several adoption rounds
  EXPECT_EQ(b->script->submits.load(), 0);
  EXPECT_EQ(b->script->polls.load(), 0);
  EXPECT_EQ(table_->Holder("first"), "a");
  EXPECT_EQ(table_->Holder("second"), "a");
  // ...and its own submission gets an order of its own.
  Result<Task> third = b->manager->Submit(Context::Background(), "third", VideoRequest("third"));
  PLUVO_ASSERT_OK(third);
  EXPECT_EQ(third->queue_order, 3u);
  EXPECT_EQ(table_->Holder("third"), "b");

  // A waiting task cancelled through the other process leaves its line at once, and the
  // running one is cancelled remotely by the process that runs it.
  Result<Task> waiting = b->manager->Cancel(Context::Background(), "second");
  PLUVO_ASSERT_OK(waiting);
  EXPECT_EQ(waiting->status, "canceled");
  ASSERT_TRUE(testsupport::Eventually([&] { return table_->Holder("second").empty(); }));
  PLUVO_ASSERT_OK(b->manager->Cancel(Context::Background(), "first"));
  ASSERT_TRUE(testsupport::Eventually([&] { return a->script->cancels.load() == 1; }));
  EXPECT_EQ(b->script->cancels.load(), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return !Stored("first").slot_held; }));
  EXPECT_EQ(a->script->submits.load(), 1);  // "second" was never submitted
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored("third").status == "running"; }));
  EXPECT_EQ(b->script->submits.load(), 1);
}

TEST_F(ManagerLeasesTest, AStoppedProcessesTasksAreTakenOverOnceAndNeverSubmittedAgain) {
  std::unique_ptr<Process> a = Start("a");
  PLUVO_ASSERT_OK(a->manager->Submit(Context::Background(), "running", VideoRequest("one")));
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored("running").status == "running"; }));
  PLUVO_ASSERT_OK(a->manager->Submit(Context::Background(), "waiting", VideoRequest("two")));
  std::unique_ptr<Process> b = Start("b");
  std::unique_ptr<Process> c = Start("c");

  // Killed: its leases run out and it writes nothing more (its threads end with it).
  table_->Kill("a");
  a.reset();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !table_->Holder("running").empty() && !table_->Holder("waiting").empty(); }));
  const std::string runner = table_->Holder("running");
  EXPECT_NE(runner, "a");
  Process& survivor = runner == "b" ? *b : *c;
  // The running task is polled again, not submitted again; the waiting one is submitted once
  // by whoever took it.
  ASSERT_TRUE(testsupport::Eventually([&] { return survivor.script->polls.load() > 0; }));
  finish_ = true;
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Stored("running").status == "completed" && Stored("waiting").status == "completed";
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b->script->submits.load() + c->script->submits.load(), 1);
  EXPECT_EQ(table_->Holder("running"), "");
  EXPECT_EQ(table_->Holder("waiting"), "");
}

// A process whose lease of a running task is lost stops working on it and gives it up; the
// process that takes it over polls it to its end, and the first never polls it again.
TEST_F(ManagerLeasesTest, ATaskWhoseLeaseIsLostStopsThereAndIsFinishedByItsTaker) {
  std::unique_ptr<Process> a = Start("a");
  PLUVO_ASSERT_OK(a->manager->Submit(Context::Background(), "running", VideoRequest("one")));
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored("running").status == "running"; }));
  std::unique_ptr<Process> b = Start("b");

  a->leases->Lose("running");
  // Its thread has ended once it gave the lease up, and only then may another take it.
  ASSERT_TRUE(testsupport::Eventually([&] { return table_->Holder("running") == "b"; }));
  const int polls_before = a->script->polls.load();
  ASSERT_TRUE(testsupport::Eventually([&] { return b->script->polls.load() > 0; }));
  finish_ = true;
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored("running").status == "completed"; }));
  EXPECT_EQ(a->script->polls.load(), polls_before);
  EXPECT_EQ(a->script->submits.load() + b->script->submits.load(), 1);
}

// Two processes can give two tasks one order; recovery still reads every task, across the
// page boundary where a run of equal orders is split.
TEST_F(ManagerLeasesTest, RecoveryReadsTasksThatShareAnOrderAcrossPages) {
  std::vector<std::string> ids;
  for (uint64_t order = 1; order <= 127; ++order) ids.push_back("t" + std::to_string(order));
  for (const std::string& id : ids) store_->Put(testing::QueuedTask(id, std::stoull(id.substr(1))));
  for (const char* id : {"dup-a", "dup-b", "dup-c"}) {
    store_->Put(testing::QueuedTask(id, 128));
    ids.push_back(id);
  }
  store_->Put(testing::QueuedTask("last", 129));
  ids.push_back("last");

  std::unique_ptr<Process> p = Start("p");
  // What the start read, it claimed: every task, the ones of the split run included. The
  // first ones may have run and failed since (their saved model is not the route's) and
  // given their leases back.
  EXPECT_EQ(table_->Claimed("p"), std::set<std::string>(ids.begin(), ids.end()));
  Result<Task> next = p->manager->Submit(Context::Background(), "new", VideoRequest("new"));
  PLUVO_ASSERT_OK(next);
  EXPECT_EQ(next->queue_order, 130u);
}

}  // namespace
}  // namespace pluvo::generationengine::tasks
