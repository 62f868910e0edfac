/*
 * Drives tasks through the manager's own threads against a scripted plug-in that has one slot.
 * Each test sets the answers of script_ first, then calls Build(), submits with MustSubmit and
 * waits on the stored record, because submitting, polling and cancelling happen apart from the
 * test's thread. The single slot is what makes queueing visible: a second task can run only once
 * the first has let go of it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/one_shot.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/tasks/test_fixture.h"

namespace pluvo::generationengine::tasks {
namespace {

using Publish = ReceiptSubmitter::Publish;

class TaskThreadTest : public ManagerFixture {};

TEST_F(TaskThreadTest, CertainRejectionFailsTheTaskAndFreesTheSlotAtOnce) {
  script_->submit = [](const Context&, const Request& request,
                       const Publish*) -> Result<TaskHandle> {
    if (request.prompt == "second") return TaskHandle{.id = "remote-2"};
    // Both errors are wrapped and both matter: ErrNotSubmitted says for certain that no remote
    // task exists, so the slot can be freed without polling, and PublicError carries the message
    // expected in the result's failure.
    return Errorf("%w: %w", ErrNotSubmitted(),
                  ToError(PublicError{.code = "quota", .message = "额度不足"}));
  };
  Build();
  MustSubmit("first", VideoRequest("first"));
  ASSERT_TRUE(WaitFor("first", [](const Task& t) { return t.status == "failed"; }));
  Task failed = Read("first");
  EXPECT_EQ(failed.issue, "submission_rejected");
  EXPECT_FALSE(failed.slot_held);
  ASSERT_TRUE(failed.result.has_value());
  EXPECT_EQ(failed.result->status, "failed");
  ASSERT_TRUE(failed.result->failure.has_value());
  EXPECT_EQ(failed.result->failure->message, "额度不足");
  // The one slot is free: the next task runs.
  MustSubmit("second", VideoRequest("second"));
  ASSERT_TRUE(WaitFor("second", [](const Task& t) { return t.status == "completed"; }));
}

TEST_F(TaskThreadTest, ReceiptThenFailureRunsWithThePublishedHandle) {
  script_->submit = [](const Context&, const Request&,
                       const Publish* publish) -> Result<TaskHandle> {
    // The handle is published before the call fails. From then on a remote task is known to exist,
    // so the error below must not fail the task; it goes on to polling with this handle.
    PLUVO_TRY((*publish)(TaskHandle{.id = "remote-early", .state = json::Raw("{\"n\":1}")}));
    return Error("connection reset");
  };
  std::vector<std::string> polled;
  std::mutex mu;
  script_->poll = [&](const Context&, const TaskHandle& handle) -> Result<TaskUpdate> {
    std::lock_guard lock(mu);
    // Id and state are joined so that one comparison covers both; the expected text is
    // "remote-early" followed by {"n":1}.
    polled.push_back(handle.id + handle.state.text());
    TaskUpdate update;
    update.status = "completed";
    update.result.text = "done";
    return update;
  };
  Build();
  MustSubmit("t", VideoRequest());
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return t.status == "completed"; }));
  Task task = Read("t");
  EXPECT_EQ(task.ref.provider_task_id, "remote-early");
  EXPECT_EQ(task.result->model, "m1");  // filled from the reference
  EXPECT_EQ(task.result->text, "done");
  // The update set no progress, so the 1 comes from completion itself.
  EXPECT_EQ(task.progress, 1);
  std::lock_guard lock(mu);
  // Comparing the whole vector also proves that the task was polled exactly once.
  EXPECT_EQ(polled, std::vector<std::string>{"remote-early{\"n\":1}"});
}

TEST_F(TaskThreadTest, ProgressNeverGoesBack) {
  std::vector<double> answers = {0.6, 0.4};
  std::atomic<size_t> next{0};
  script_->poll = [&](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    const size_t i = next.load();
    update.status = "running";
    // The index stops at the last answer: the first poll gets 0.6, the second 0.4, and every later
    // one 0.4 again.
    update.progress = answers[std::min(i, answers.size() - 1)];
    // Counting stops at the number of answers, so the wait for equality below can't miss its
    // moment.
    if (i < answers.size()) ++next;
    return update;
  };
  Build();
  MustSubmit("t", VideoRequest());
  ASSERT_TRUE(testsupport::Eventually([&] { return next == answers.size(); }));
  // next reaches 2 inside the second poll, before its 0.4 is returned. Waiting for further polls
  // gives the manager time to apply the lower value, which is the case under test.
  ASSERT_TRUE(testsupport::Eventually([&] { return script_->polls > 3; }));
  Task task = Read("t");
  EXPECT_EQ(task.status, "running");
  EXPECT_DOUBLE_EQ(task.progress, 0.6);
}

TEST_F(TaskThreadTest, QueuedTaskFailsWhenItsModelChangedWhileWaiting) {
  std::mutex mu;
  Plugin plugin =
      runtime::testing::AsyncPlugin("p", {[] {
                                      ModelRoute route = runtime::testing::AsyncRoute("vid");
                                      route.params.push_back({.name = "seconds", .type = "number"});
                                      return route;
                                    }()},
                                    script_, /*limit=*/1);
  // The catalog the loader hands out. The test edits it later under mu, since the loader can run
  // on another thread.
  ModelCatalog served = plugin.catalog;
  plugin.catalog_source = CatalogSource{.load = [&](const Context&) -> Result<ModelCatalog> {
    std::lock_guard lock(mu);
    return served;
  }};
  // Keeps "holder" running, and so keeps the slot taken, until the test fires it.
  OneShot finish_first;
  script_->poll = [&](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = finish_first.Fired() ? "completed" : "running";
    return update;
  };
  Build(plugin);
  // Asks for a refresh and waits until the first source reports "ready"; used for the first
  // catalog and again after the edit.
  auto published = [&] {
    registry_->RefreshCatalogs();
    return testsupport::Eventually(
        [&] { return registry_->Snapshot().sources[0].state == "ready"; });
  };
  ASSERT_TRUE(published());
  Request request = VideoRequest();
  request.version_id = "ver-video";
  MustSubmit("holder", request);
  ASSERT_TRUE(WaitFor("holder", [](const Task& t) { return t.status == "running"; }));
  request.prompt = "queued";
  MustSubmit("queued", request);
  // Position 1 is the head of the line, directly behind the task that holds the slot.
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("queued").queue_position == 1; }));

  {
    std::lock_guard lock(mu);
    // A new maximum for "seconds" is enough to make the route differ from the one "queued" was
    // accepted with, although the request doesn't use that parameter.
    served.routes[0].params[0].max = 10;
  }
  ASSERT_TRUE(published());
  // The slot is released only after the changed catalog is published. The other way round,
  // "queued" could be submitted while the old model still stood.
  finish_first.Fire();
  ASSERT_TRUE(WaitFor("queued", [](const Task& t) { return t.status == "failed"; }));
  Task task = Read("queued");
  EXPECT_EQ(task.issue, "queued_model_changed");
  // The saved input is dropped once the task can no longer be submitted.
  EXPECT_FALSE(task.pending.has_value());
  // Only "holder" reached the plug-in; "queued" failed before any submit call.
  EXPECT_EQ(script_->submits, 1);
}

TEST_F(TaskThreadTest, CancelWhileWaitingRecordsNothingWasSubmitted) {
  OneShot finish;
  script_->poll = [&](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = finish.Fired() ? "completed" : "running";
    return update;
  };
  Build();
  MustSubmit("holder", VideoRequest("holder"));
  ASSERT_TRUE(WaitFor("holder", [](const Task& t) { return t.status == "running"; }));
  MustSubmit("waiting", VideoRequest("waiting"));
  MustSubmit("behind", VideoRequest("behind"));
  // "holder" has the slot, so "waiting" is at 1 and "behind" at 2. Canceling "waiting" must move
  // "behind" up to 1.
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("behind").queue_position == 2; }));

  PLUVO_ASSERT_OK(manager_->Cancel(Context::Background(), "waiting"));
  // Its thread ended and its place in the line is gone.
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("behind").queue_position == 1; }));
  Task canceled = Read("waiting");
  EXPECT_EQ(canceled.status, "canceled");
  EXPECT_EQ(canceled.remote_cancellation, "not_submitted");
  EXPECT_FALSE(canceled.slot_held);
  finish.Fire();
  ASSERT_TRUE(WaitFor("behind", [](const Task& t) { return t.status == "completed"; }));
  // "holder" and "behind" were submitted; the canceled task never was.
  EXPECT_EQ(script_->submits, 2);
}

TEST_F(TaskThreadTest, RemoteCancelWithoutCancelerIsObservedToItsEnd) {
  std::atomic<bool> stopped{false};
  // No cancel callback is scripted here, so polling is the only way to learn that the remote task
  // has stopped.
  script_->poll = [&](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = stopped ? "canceled" : "running";
    return update;
  };
  Build();
  MustSubmit("t", VideoRequest());
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return t.status == "running"; }));
  Result<Task> canceled = manager_->Cancel(Context::Background(), "t");
  PLUVO_ASSERT_OK(canceled);
  // Cancel returns with the remote outcome still open; the task's thread records "unsupported"
  // afterwards.
  EXPECT_EQ(canceled->remote_cancellation, "pending");
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return t.remote_cancellation == "unsupported"; }));
  EXPECT_TRUE(Read("t").slot_held);  // observed until the remote task stops
  stopped = true;
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return !t.slot_held; }));
  Task task = Read("t");
  EXPECT_EQ(task.remote_settled, "observed");
  EXPECT_EQ(task.status, "canceled");
}

TEST_F(TaskThreadTest, RemoteCancelConfirmedFreesTheSlot) {
  script_->cancel = [](const Context&, const TaskHandle&) -> Result<bool> { return true; };
  // The remote side keeps answering "running", so only the confirmed cancel can free the slot.
  script_->poll = [](const Context&, const TaskHandle&) -> Result<TaskUpdate> {
    TaskUpdate update;
    update.status = "running";
    return update;
  };
  Build();
  MustSubmit("t", VideoRequest());
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return t.status == "running"; }));
  PLUVO_ASSERT_OK(manager_->Cancel(Context::Background(), "t"));
  ASSERT_TRUE(WaitFor("t", [](const Task& t) { return !t.slot_held; }));
  EXPECT_EQ(Read("t").remote_cancellation, "confirmed");
  EXPECT_EQ(script_->cancels, 1);
}

}  // namespace
}  // namespace pluvo::generationengine::tasks
