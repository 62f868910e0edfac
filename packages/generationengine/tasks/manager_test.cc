/*
 * Drives a task manager over an in-memory store and a scripted provider, from submission through
 * polling, cancelling and restart to close. The tests shape the provider by setting the script's
 * submit and poll functions, then read results back from stored tasks and from the script's call
 * records. Task progress happens on other threads, so a test waits for a stored status or queue
 * position before it asserts on anything that follows from it. Submit counts are checked late,
 * once a repeated submission would have had its chance to show.
 */
#include "packages/generationengine/tasks/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/one_shot.h"
#include "packages/generationengine/tasks/test_fixture.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::generationengine::tasks {
namespace {

using Publish = ReceiptSubmitter::Publish;

template <typename T>
std::string ErrorOf(const Result<T>& result) {
  // Success maps to the empty string, so a table case can expect acceptance and refusal through
  // one comparison.
  return result.ok() ? "" : result.error().Message();
}

// A store with only the required face, so the manager falls back to List and Get.
class ListOnlyStore final : public Store {
 public:
  // The inner store is shared, so records a test puts into it directly are also seen through this
  // wrapper.
  explicit ListOnlyStore(std::shared_ptr<testing::MemoryStore> inner) : inner_(std::move(inner)) {}
  Error Create(const Context& ctx, const Task& task) override { return inner_->Create(ctx, task); }
  Result<Task> Get(const Context& ctx, const std::string& id) override {
    return inner_->Get(ctx, id);
  }
  Result<std::vector<Task>> List(const Context& ctx) override { return inner_->List(ctx); }
  Error Update(const Context& ctx, const Task& task, uint64_t expected) override {
    return inner_->Update(ctx, task, expected);
  }

 private:
  std::shared_ptr<testing::MemoryStore> inner_;
};

class ManagerTest : public ManagerFixture {};

TEST_F(ManagerTest, SubmitIsIdempotentPerIdAndRequest) {
  Build();
  const Task first = MustSubmit("task-1", VideoRequest());
  EXPECT_EQ(first.status, "queued");
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.attempt_id, "task-1");
  EXPECT_EQ(first.queue_order, 1u);
  // By now the task may have moved on, so only fields that progress leaves alone are compared, not
  // status or revision.
  const Task again = MustSubmit("task-1", VideoRequest());
  EXPECT_EQ(again.queue_order, first.queue_order);
  EXPECT_EQ(again.created_at, first.created_at);
  // Same id with another prompt: this is refused as a conflict instead of returning or replacing
  // the first task.
  Result<Task> other = manager_->Submit(Context::Background(), "task-1", VideoRequest("a cat"));
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), ErrRevisionConflict()));
  ASSERT_TRUE(WaitFor("task-1", [](const Task& t) { return t.status == "completed"; }));
  // Checked after completion: two accepted calls and one refused one led to a single provider
  // submission.
  EXPECT_EQ(script_->submits, 1);
  Result<std::vector<Task>> all = manager_->List(Context::Background());
  PLUVO_ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ManagerTest, SubmitRefusals) {
  Build();
  Request with_options = VideoRequest();
  with_options.options["quality"] = json::Value(nlohmann::ordered_json("high"));
  // The prompt alone is 8 * 1024 * 1024 = 8388608 bytes, exactly the limit; the quotes and other
  // fields of its JSON push the input over it.
  Request huge = VideoRequest(std::string(8 * 1024 * 1024, 'x'));
  // An empty error means the submission is accepted. The id length is tested on both sides of its
  // limit: 80 characters pass, 81 do not, and neither does an empty id.
  const struct {
    std::string id;
    Request request;
    std::string error;
  } cases[] = {
      {std::string(80, 'a'), VideoRequest(), ""},
      {std::string(81, 'a'), VideoRequest(),
       "task ID must contain 1\u201380 letters, digits, underscores or hyphens"},
      {"", VideoRequest(),
       "task ID must contain 1\u201380 letters, digits, underscores or hyphens"},
      {"a.b", VideoRequest(),
       "task ID must contain 1\u201380 letters, digits, underscores or hyphens"},
      {"opts", with_options,
       "durable tasks do not accept request Options; use plugin configuration"},
      {"huge", huge, "async input must be JSON serializable and at most 8 MiB"},
      {"route",
       [] {
         Request r = VideoRequest();
         r.route_id = "none";
         return r;
       }(),
       "generation plugin is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ErrorOf(manager_->Submit(Context::Background(), c.id, c.request)), c.error);
  }
  // A refused submission leaves no record behind, so its id stays unused.
  EXPECT_TRUE(Is(store_->Get(Context::Background(), "opts").error(), ErrTaskNotFound()));
}

TEST_F(ManagerTest, LifecycleRefusals) {
  // The manager gets this registry as a raw pointer. Declared first, it is destroyed last and
  // outlives the manager.
  Result<std::unique_ptr<runtime::Registry>> registry = runtime::NewRegistry({});
  PLUVO_ASSERT_OK(registry);
  EXPECT_EQ(ErrorOf(NewManager(Context::Background(), nullptr, store_, kInterval)),
            "registry and task store are required");
  PLUVO_ASSERT_OK(store_->Create(Context::Background(), testing::QueuedTask("stored", 1)));
  Result<std::unique_ptr<Manager>> made =
      NewManager(Context::Background(), registry->get(), store_, kInterval);
  PLUVO_ASSERT_OK(made);
  Manager& manager = **made;

  Result<Task> early = manager.Submit(Context::Background(), "t", VideoRequest());
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(Is(early.error(), ErrManagerNotStarted()));
  EXPECT_EQ(early.error().Message(), "task manager has not started");
  EXPECT_EQ(manager.Get(Context::Background(), "stored")->id, "stored");  // reads the store
  EXPECT_TRUE(manager.Busy(Context::Background(), {}).first);

  PLUVO_ASSERT_OK(manager.Start(Context::Background()));
  // Starting a manager that is already running succeeds and changes nothing for the caller.
  PLUVO_ASSERT_OK(manager.Start(Context::Background()));
  EXPECT_EQ(manager.SetExecutionContextBinder(nullptr).Message(),
            "execution context binder must be installed before Start");
  PLUVO_ASSERT_OK(manager.Close(Context::Background()));
  EXPECT_TRUE(Is(manager.Get(Context::Background(), "stored").error(), ErrManagerClosed()));
  EXPECT_TRUE(Is(manager.Start(Context::Background()), ErrManagerClosed()));
  // Once closed, Busy returns true together with the error, so a caller that reads only the flag
  // will not take the manager for idle.
  auto [busy, err] = manager.Busy(Context::Background(), {});
  EXPECT_TRUE(busy);
  EXPECT_TRUE(Is(err, ErrManagerClosed()));
}

TEST_F(ManagerTest, StartIsAllOrNothingOverAListOnlyStore) {
  Build();
  Task finished = testing::RunningTask("finished", 2);
  finished.status = "completed";
  finished.slot_held = true;  // a finished record may not hold a slot
  store_->Put(finished);
  Result<std::unique_ptr<Manager>> manager = NewManager(
      Context::Background(), registry_.get(), std::make_shared<ListOnlyStore>(store_), kInterval);
  PLUVO_ASSERT_OK(manager);
  EXPECT_EQ((*manager)->Start(Context::Background()).Message(), "settled task cannot hold a slot");
  // The failed start has closed the manager for good; trying again needs a new one.
  EXPECT_TRUE(Is((*manager)->Start(Context::Background()), ErrManagerClosed()));
}

TEST_F(ManagerTest, RestartRecreatesHeldSlotsAndTheWaitingOrder) {
  Build();
  // The saved input of the three records comes from a real preparation.
  Result<runtime::Submission> prepared =
      registry_->PrepareAsync(Context::Background(), VideoRequest());
  PLUVO_ASSERT_OK(prepared);
  auto record = [&](const std::string& id, uint64_t order, bool holding) {
    Task task = testing::QueuedTask(id, order);
    task.ref = prepared->Ref();
    task.queue = registry_->QueueFor(task.ref);
    task.pending = prepared->Pending();
    task.pending->request.prompt = id;  // tells the submissions apart
    // Hashed after the prompt is replaced, so the hash covers the request that is actually stored.
    task.request_hash = RequestHash(json::MarshalChecked(task.pending->request).value());
    // A task that already runs remotely has a provider id and no pending input, so recovery can
    // poll it but has nothing to submit.
    if (holding) {
      task.status = "running";
      task.pending.reset();
      task.slot_held = true;
      task.ref.provider_task_id = "remote-held";
    }
    store_->Put(task);
  };
  // The first manager is closed before the records are written, so only the restarted one picks
  // them up.
  PLUVO_ASSERT_OK(manager_->Close(Context::Background()));
  // Stored as 5, 3, 9 so that the restored line must follow queue_order, not the order of
  // insertion.
  record("five", 5, false);
  record("three", 3, true);
  record("nine", 9, false);
  OneShot finish_held;
  script_->poll = [&](const Context&, const TaskHandle& handle) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = handle.id == "remote-held" && !finish_held.Fired() ? "running" : "completed";
    return update;
  };
  NewStartedManager();

  // "three" holds the slot, so the waiting tasks count from it: order 5 is at position 1 and order
  // 9 at position 2.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Read("five").queue_position == 1 && Read("nine").queue_position == 2; }));
  EXPECT_EQ(Read("three").queue_position, 0);
  EXPECT_EQ(script_->submits, 0);
  // A new submission lines up after the restored ones and takes the next queue order.
  EXPECT_EQ(MustSubmit("ten", VideoRequest("ten")).queue_order, 10u);

  finish_held.Fire();
  for (const char* id : {"three", "five", "nine", "ten"}) {
    ASSERT_TRUE(WaitFor(id, [](const Task& t) { return t.status == "completed"; })) << id;
  }
  std::vector<std::string> order;
  for (const Request& request : script_->submitted) order.push_back(request.prompt);
  // "three" is missing because it was finished by polling alone; the others were submitted in
  // queue order.
  EXPECT_EQ(order, (std::vector<std::string>{"five", "nine", "ten"}));
}

TEST_F(ManagerTest, UncertainSubmissionIsNeverRepeated) {
  // The provider accepts the work but never answers: the submission stays in flight until
  // the manager closes, and the record still says "submitting".
  script_->submit = [](const Context& ctx, const Request&, const Publish*) -> Result<TaskHandle> {
    ctx.Wait();
    return ctx.Err();
  };
  Build();
  MustSubmit("task-1", VideoRequest());
  ASSERT_TRUE(WaitFor("task-1", [](const Task& t) { return t.status == "submitting"; }));
  // The saved status alone does not prove that the provider was called, so the call is awaited
  // separately before restarting.
  ASSERT_TRUE(testsupport::Eventually([&] { return script_->submits == 1; }));

  // The first restart turns "submitting" into "unknown"; the second starts from a record that
  // already says "unknown" and must leave it so.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    Restart();
    Task task = Read("task-1");
    EXPECT_EQ(task.status, "unknown");
    EXPECT_EQ(task.issue, "submission_receipt_missing");
    EXPECT_TRUE(task.slot_held);
    auto [busy, err] = manager_->Busy(Context::Background(), {.plugin_id = "p"});
    EXPECT_TRUE(busy);
    PLUVO_EXPECT_OK(err);
  }
  EXPECT_EQ(script_->submits, 1);
  // The held slot keeps a second task waiting until an operator releases it.
  EXPECT_EQ(MustSubmit("task-2", VideoRequest("next")).status, "queued");
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("task-2").queue_position == 1; }));

  Result<Task> released = manager_->ConfirmRemoteEnded(Context::Background(), "task-1");
  PLUVO_ASSERT_OK(released);
  EXPECT_FALSE(released->slot_held);
  EXPECT_EQ(released->remote_settled, "operator");
  // Confirming twice is harmless: the repeat succeeds although the slot is already free.
  PLUVO_EXPECT_OK(manager_->ConfirmRemoteEnded(Context::Background(), "task-1"));
  // The freed slot goes to task-2, which stops at "submitting" because the script still never
  // answers.
  ASSERT_TRUE(WaitFor("task-2", [](const Task& t) { return t.status == "submitting"; }));
}

TEST_F(ManagerTest, CancelAndOperatorRelease) {
  OneShot hold;
  script_->poll = [&](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = hold.Fired() ? "completed" : "running";
    return update;
  };
  Build();
  MustSubmit("running", VideoRequest("first"));
  // The first task must own the slot before the second is submitted, or the second might not have
  // to wait.
  ASSERT_TRUE(WaitFor("running", [](const Task& t) { return t.status == "running"; }));
  MustSubmit("waiting", VideoRequest("second"));

  EXPECT_EQ(ErrorOf(manager_->ConfirmRemoteEnded(Context::Background(), "running")),
            "only uncertain terminal tasks or running tasks with a removed plugin can be released");
  // Cancelled while still in line, the task never reached the provider: there is nothing to cancel
  // remotely, and its saved input is dropped.
  Result<Task> canceled = manager_->Cancel(Context::Background(), "waiting");
  PLUVO_ASSERT_OK(canceled);
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->remote_cancellation, "not_submitted");
  EXPECT_FALSE(canceled->pending.has_value());
  EXPECT_EQ(ErrorOf(manager_->ConfirmRemoteEnded(Context::Background(), "waiting")),
            "task has no uncertain slot to release");
  hold.Fire();
  ASSERT_TRUE(WaitFor("running", [](const Task& t) { return t.status == "completed"; }));
  // Cancelling a finished task is no error; it returns the task with its completed status kept.
  Result<Task> completed = manager_->Cancel(Context::Background(), "running");
  PLUVO_ASSERT_OK(completed);
  EXPECT_EQ(completed->status, "completed");
  // The slot came free after the cancel, yet "waiting" was not submitted.
  EXPECT_EQ(script_->submits, 1);
  EXPECT_TRUE(
      testsupport::Eventually([&] { return !manager_->Busy(Context::Background(), {}).first; }));
}

}  // namespace
}  // namespace pluvo::generationengine::tasks
