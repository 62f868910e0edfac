/*
 * Drives synchronous generation runs from submission to their last write and checks what each
 * leaves on the stored task. A test scripts the provider's answer, submits a message, and polls
 * until the coordinator's sync_runs map is empty, because the run goes on a thread of its own. The
 * stored row, the attempt log, the provider's call count and the admission releases then show the
 * outcome. A second fixture adds leases that can be lost in mid-run, and a third sends the calls
 * to a plug-in child process. The closing tests exercise the cancellation group by itself.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/progress.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/cancellation_group.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/tasks/task_status.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
namespace gen = generationengine;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using testing::FakeProvider;

// The id and model equal those SyncMessage sends, so message and route agree. The kind matters
// beyond labelling: CallSyncProvider installs the progress and resume sinks for "image" and for no
// other kind.
gen::ModelRoute SyncRoute(std::string kind) {
  gen::ModelRoute route;
  route.id = "route";
  route.family_id = "family";
  route.kind = gen::Kind(std::move(kind));
  route.provider = "provider";
  route.model = "model";
  route.async = false;
  return route;
}

dg::GenerationMessageRequest SyncMessage(const std::string& kind) {
  dg::GenerationMessageRequest message;
  message.kind = kind;
  message.route_id = "route";
  message.model = "model";
  message.prompt = "a cat";
  return message;
}

// A provider call that lasts until its context ends, and says when it began.
struct BlockingCall {
  // Atomic because the run's thread writes the flags while the test thread polls them.
  std::atomic<bool> started = false;
  // Set before the run has recorded its outcome, so tests that look at the stored task afterwards
  // also wait for RunsDrained or for Close.
  std::atomic<bool> returned = false;
  // The returned function holds a pointer to this object, so the object must stay in scope until
  // the provider call has returned.
  FakeProvider::Answer Answer() {
    return [this](const Context& ctx, const gen::Request&) -> Result<gen::Response> {
      started = true;
      ctx.Wait();
      returned = true;
      // The context's own error becomes the call's failure, so the run goes down its error path
      // with no answer in hand.
      return ctx.Err();
    };
  }
};

class SyncRunTest : public testing::FakeProviderCoordinatorTest {
 protected:
  // Submits one kind consistently as message, route and engine request. A refused submission is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and
  // gives an empty id.
  std::string SubmitSync(const std::string& kind) {
    auto answer = coordinator_->Submit(
        ctx_, "", SyncMessage(kind), SyncRoute(kind),
        {.kind = gen::Kind(kind), .route_id = "route", .model = "model", .prompt = "a cat"});
    PLUVO_EXPECT_OK(answer);
    return answer.ok() ? answer->id : "";
  }
  // Looks at the coordinator's whole map under the mutex the runs take, so with two submissions it
  // turns true after both have ended.
  bool RunsDrained() {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    return coordinator_->state().sync_runs.empty();
  }
  // Needs both halves: a final status can be stored while the run is still leaving the map, and a
  // drained map can leave a task that is still queued or running.
  bool Settled(const std::string& id) {
    return RunsDrained() && !tasks::IsActiveGenerationStatus(Stored(id).status);
  }
};

TEST_P(SyncRunTest, TheRunMarksItsTaskRunningAndEndsFailedOrCompleted) {
  struct Case {
    const char* name;
    // Makes the lookup of the route's provider fail, so the run ends with an error before there is
    // a provider to call, hence the expected 0 calls.
    Error provider_err;
    FakeProvider::Answer answer;
    std::string status, message, text;
    int calls;
  } cases[] = {
      {"the provider fails", Error(),
       [](const Context&, const gen::Request&) -> Result<gen::Response> {
         return Errorf("provider exploded");
       },
       "failed", "生成请求失败。", "", 1},
      {"no provider for the route", Errorf("generation route unavailable"), nullptr, "failed",
       "生成请求失败。", "", 0},
      {"a whole text answer", Error(),
       [](const Context&, const gen::Request&) -> Result<gen::Response> {
         return gen::Response{.id = "r1", .status = "completed", .model = "model", .text = "hi"};
       },
       "completed", "", "hi", 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_status;
    auto answer = c.answer;
    // The second case wraps an empty function here. That does no harm, because its provider lookup
    // fails first and the wrapper is never called.
    Answer([&, answer](const Context& ctx, const gen::Request& request) {
      // The task is running while its provider is called.
      auto listed = store_->List();
      if (listed.ok() && !listed->empty()) seen_status = listed->front().status;
      return answer(ctx, request);
    });
    {
      // The runtime's fields are shared with run threads, so the error is set under its mutex and
      // before the submission that will read it.
      std::lock_guard<std::mutex> lock(runtime_->mu);
      runtime_->provider_err = c.provider_err;
    }
    const std::string id = SubmitSync("text");
    ASSERT_TRUE(testsupport::Eventually([&] { return Settled(id); }));
    GenerationTaskRecord task = Stored(id);
    EXPECT_EQ(task.status, c.status);
    // An empty expected message means the case leaves the message unchecked, as the completed one
    // does.
    if (!c.message.empty()) {
      EXPECT_EQ(task.message, c.message);
    }
    EXPECT_EQ(task.text, c.text);
    // The expected 1, 0 and 1 are counts per case and not a running total, so Answer must start
    // each case with a provider whose counter is at zero.
    EXPECT_EQ(runtime_->provider->calls.load(), c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(seen_status, "running");
    }
    if (c.status == "failed") {
      // The newest attempt comes first: "queue" dates from the submission and "plugin" is the
      // action RecordSyncOutcomeLocked passes when it fails the task.
      EXPECT_EQ(AttemptActions(id), (std::vector<std::string>{"plugin", "queue"}));
    }
    EXPECT_EQ(runtime_->releases.load(), 1) << "the admission is given back";
    // Reset so that the next case again expects exactly one release for its one admission.
    runtime_->releases = 0;
    // The next case reads the front of the list as its own task, so this row has to go.
    PLUVO_ASSERT_OK(store_->Delete(id));
  }
}

TEST_P(SyncRunTest, ClosingEndsARunningCallWithItsFinishingWrite) {
  BlockingCall call;
  Answer(call.Answer());
  const std::string id = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return call.started.load(); }));

  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  // Checked without polling: Close is expected to return after the call has ended and the run has
  // written its outcome.
  EXPECT_TRUE(call.returned);
  GenerationTaskRecord task = Stored(id);
  // The call had already been sent, so the task is failed and not left queued for a later start.
  // The write still goes through after the stop because RunSyncPlugin waits for its turn with a
  // background context.
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.message, "生成请求失败。");
  EXPECT_TRUE(RunsDrained());
}

TEST_P(SyncRunTest, CancellingARunningTaskStopsTheProviderCallAndKeepsTheCancel) {
  BlockingCall call;
  Answer(call.Answer());
  const std::string id = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return call.started.load(); }));

  ClientTaskAnswer cancelled = coordinator_->CancelGenerationTask(id);
  PLUVO_ASSERT_OK(cancelled.err);
  ASSERT_TRUE(cancelled.found);
  // The cancel may answer before the run's thread is done, so the test waits for the end of both
  // the call and the run before it checks that nothing more was written.
  ASSERT_TRUE(testsupport::Eventually([&] { return call.returned.load() && RunsDrained(); }));
  GenerationTaskRecord task = Stored(id);
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(task.status)) << task.status;
  EXPECT_TRUE(coordinator_->TaskIsCancelled(id));
  // The cancelled row is no longer active, so CurrentRunTask finds nothing to write and the run
  // returns before RecordSyncOutcomeLocked could add a "plugin" attempt.
  EXPECT_EQ(AttemptActions(id), std::vector<std::string>{"queue"}) << "the run wrote nothing";
}

// A run stopped before its call (the server's stop, a lost lease) leaves its task queued with
// the request it was acknowledged with; the next projection, here or after a restart, runs it
// from that request, once. A task cancelled meanwhile is settled and never run.
TEST_P(SyncRunTest, ARunStoppedBeforeItsCallIsRunLaterFromItsKeptRequest) {
  // Guards the prompts, which the provider appends on a run's thread and the test reads on its
  // own.
  std::mutex mu;
  std::vector<std::string> prompts;
  Answer([&](const Context&, const gen::Request& request) -> Result<gen::Response> {
    std::lock_guard lock(mu);
    prompts.push_back(request.prompt);
    return gen::Response{.id = "r1", .status = "completed", .model = "model", .text = "hi"};
  });
  // A context that is already cancelled, handed out as the admitted one, makes each run find
  // itself stopped before it reaches its provider.
  auto [stopped, stop] = WithCancel(Context::Background());
  stop();
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->admitted_ctx = stopped;
  }
  const std::string id = SubmitSync("text");
  const std::string cancelled = SubmitSync("text");
  ASSERT_TRUE(testsupport::Eventually([&] { return RunsDrained(); }));
  for (const std::string& task_id : {id, cancelled}) {
    const GenerationTaskRecord left = Stored(task_id);
    // LeavesUnsentRunLocked holds here: the run is stopped, no cancel or delete is under way, and
    // the row is active with its request still in the params. The run therefore returns without
    // settling the task.
    EXPECT_EQ(left.status, "queued") << left.message;
    EXPECT_EQ(left.error_code, "");
    std::optional<gen::Request> kept = UnsentRequest(left.params);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->prompt, "a cat");
    EXPECT_EQ(kept->route_id, "route");
  }
  EXPECT_EQ(runtime_->provider->calls.load(), 0);
  {
    std::lock_guard lock(runtime_->mu);
    // From here admissions carry a live context again; otherwise the run started by the projection
    // would stop just as the first two did.
    runtime_->admitted_ctx.reset();
  }
  // Cancelled before the projection, so the projection meets a settled task although a request had
  // been kept for it.
  ClientTaskAnswer cancel = coordinator_->CancelGenerationTask(cancelled);
  PLUVO_ASSERT_OK(cancel.err);

  // Projecting the queued task leads to ResumeSyncRunLocked, which finds no resume id but an
  // unsent request, and so starts a full run from that request.
  for (const std::string& task_id : {id, cancelled}) coordinator_->ProjectTask(ctx_, task_id);
  ASSERT_TRUE(testsupport::Eventually([&] { return Settled(id); }));
  const GenerationTaskRecord done = Stored(id);
  EXPECT_EQ(done.status, "completed") << done.message;
  EXPECT_EQ(done.text, "hi");
  EXPECT_FALSE(UnsentRequest(done.params).has_value()) << "the request goes once it is sent";
  // A second projection of the finished task must start nothing; the call count below would
  // otherwise be 2.
  coordinator_->ProjectTask(ctx_, id);
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(Stored(cancelled).status));
  // One call for both tasks together: the completed one made it and the cancelled one made none.
  EXPECT_EQ(runtime_->provider->calls.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(prompts, std::vector<std::string>{"a cat"});
}

class SharedSyncRunTest : public SyncRunTest {
 protected:
  // Hands the coordinator the same lease object the tests hold, so a test can take a lease away
  // during a run. Without leases, HoldSyncRunLocked returns an empty release function and there is
  // nothing to lose.
  CoordinatorDependencies Collaborators() override { return {.sync_run_leases = leases_}; }
  std::shared_ptr<testing::FakeSyncRunLeases> leases_ =
      std::make_shared<testing::FakeSyncRunLeases>();
};

// A run whose lease this instance lost stops its provider call and writes nothing of its end:
// the task stays as the run left it, for the instance that finds the lease free to settle.
TEST_P(SharedSyncRunTest, ARunWhoseLeaseIsLostStopsAndWritesNothingMore) {
  BlockingCall call;
  Answer(call.Answer());
  const std::string id = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return call.started.load(); }));
  const GenerationTaskRecord before = Stored(id);
  ASSERT_EQ(before.status, "running");

  // The key is put together as SyncRunLeaseKey does it, prefix plus execution id; any other key
  // would leave this run undisturbed.
  leases_->Lose(std::string(kSyncRunLeasePrefix) + tasks::ExecutionID(before));
  ASSERT_TRUE(testsupport::Eventually([&] { return call.returned.load() && RunsDrained(); }));
  const GenerationTaskRecord after = Stored(id);
  // The stopped call gave an error, so there is no answer worth taking the lease back for.
  // RunSyncPlugin returns at its lost-lease check, before any outcome is written.
  EXPECT_EQ(after.status, "running");
  EXPECT_EQ(after.message, before.message);
  EXPECT_EQ(AttemptActions(id), std::vector<std::string>{"queue"}) << "the run wrote nothing";
  // Its lease is given back, so another instance may settle the task at once.
  std::lock_guard lock(leases_->mu);
  EXPECT_EQ(leases_->released, std::vector<std::string>{std::string(kSyncRunLeasePrefix) +
                                                        tasks::ExecutionID(before)});
}

// A lease lost once the provider's answer is in hand: the run takes the lease back and keeps
// the answer; when another instance took the run meanwhile it writes nothing, as above.
TEST_P(SharedSyncRunTest, ALeaseLostWithTheAnswerInHandIsTakenBackAndTheAnswerKept) {
  // The order matters: the first pass deletes its completed row, so the second again finds exactly
  // one task in the store. The second leaves its row running.
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "taken by another instance" : "free");
    Answer([&](const Context&, const gen::Request&) -> Result<gen::Response> {
      // The renewal fails just as the answer arrives.
      auto listed = store_->List();
      EXPECT_TRUE(listed.ok() && listed->size() == 1u);
      const std::string key =
          std::string(kSyncRunLeasePrefix) + tasks::ExecutionID(listed->front());
      if (elsewhere) {
        std::lock_guard lock(leases_->mu);
        // Marked as taken before the lease is lost, so that the later Reclaim already finds
        // another holder and is refused.
        leases_->elsewhere.insert(key);
      }
      // The loss stops the run, yet the provider still returns a good answer. That is the one
      // combination, lost lease and no error, in which RunSyncPlugin tries Reclaim.
      leases_->Lose(key);
      return gen::Response{.id = "r1", .status = "completed", .model = "model", .text = "hi"};
    });
    const std::string id = SubmitSync("text");
    ASSERT_TRUE(testsupport::Eventually([&] { return RunsDrained(); }));
    const GenerationTaskRecord task = Stored(id);
    if (elsewhere) {
      EXPECT_EQ(task.status, "running");
      EXPECT_EQ(AttemptActions(id), std::vector<std::string>{"queue"}) << "the run wrote nothing";
    } else {
      EXPECT_EQ(task.status, "completed") << task.message;
      EXPECT_EQ(task.text, "hi");
      PLUVO_ASSERT_OK(store_->Delete(id));
    }
  }
}

// A run that reached the remote side told where its result is read again. When its instance
// loses the run, the instance that finds the lease free takes the run up: the provider reads
// the result by that id, no second generation, and the task completes. A run of another
// execution's id, or one with no id, is not taken up.
TEST_P(SharedSyncRunTest, ARunThatLeftAResumeIDIsTakenUpInsteadOfInterrupted) {
  BlockingCall call;
  Answer([&](const Context& ctx, const gen::Request& request) -> Result<gen::Response> {
    // Goes through the resume sink of the image route to SaveResumeIDLocked, which stores the id
    // with the execution id on the task. It comes before the blocking wait, so the id is already
    // saved once started is seen.
    PLUVO_TRY(gen::ReportResumable(ctx, "remote-7"));
    return call.Answer()(ctx, request);
  });
  // Held separately because the later call to Answer puts another provider in the runtime, while
  // the checks of the first run need this one.
  std::shared_ptr<FakeProvider> provider = runtime_->provider;
  {
    std::lock_guard lock(provider->get_mu);
    provider->get = [](const Context&, const std::string& id) -> Result<gen::Response> {
      // Echoes the id it was asked for, so finding "remote-7" in the checkpoint proves that the
      // stored id made the whole way round.
      gen::Response found{.id = id, .status = "completed", .model = "model"};
      found.assets.push_back({.kind = "image",
                              .base64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42"
                                        "mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
                              .mime_type = "image/png"});
      return found;
    };
  }
  const std::string id = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return call.started.load(); }));
  const GenerationTaskRecord before = Stored(id);
  const std::string execution_id = tasks::ExecutionID(before);
  const auto& resume = before.params.find(std::string(dg::kParamPluginResume));
  ASSERT_NE(resume, before.params.end()) << "the id is kept on the task";
  EXPECT_EQ(resume->second.get().value("executionId", ""), execution_id);

  leases_->Lose(std::string(kSyncRunLeasePrefix) + execution_id);
  ASSERT_TRUE(testsupport::Eventually([&] { return call.returned.load() && RunsDrained(); }));
  ASSERT_EQ(Stored(id).status, "running");

  // Reading the task finds the lease free and takes the run up: ResumeID matches the execution, so
  // the new run calls Get with the id in place of Generate.
  ClientTaskAnswer read = coordinator_->GetGenerationTask(id);
  PLUVO_ASSERT_OK(read.err);
  // A recorded id shows that the second run reached the provider, and the drained map that it has
  // also written what it read.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(provider->get_mu);
    return !provider->read_ids.empty() && RunsDrained();
  }));
  // The result read again is the run's: kept as its checkpoint, never an interruption.
  const GenerationTaskRecord after = Stored(id);
  EXPECT_NE(after.status, "failed") << after.message;
  EXPECT_NE(after.error_code, kErrorCodePluginSyncInterrupted);
  Result<results::Checkpoint> kept = results::ReadCheckpoint(after);
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->response.id, "remote-7");
  EXPECT_EQ(kept->response.assets.size(), 1u);
  // Reading the result again does not count as a call, so 1 means that the resumed run never asked
  // for a new generation.
  EXPECT_EQ(provider->calls.load(), 1) << "generated once";
  {
    std::lock_guard lock(provider->get_mu);
    EXPECT_EQ(provider->read_ids, std::vector<std::string>{"remote-7"});
  }

  // An id another execution left is not this run's.
  BlockingCall other;
  Answer(other.Answer());
  const std::string second = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return other.started.load(); }));
  // The run is blocked in its provider and not writing, so the test can replace the stored row
  // without racing it. The row keeps its own execution id; the receipt alone names another one.
  GenerationTaskRecord planted = Stored(second);
  planted.params[std::string(dg::kParamPluginResume)] =
      json::Value(nlohmann::ordered_json{{"executionId", "gpx-other"}, {"id", "remote-8"}});
  PLUVO_ASSERT_OK(store_->Upsert(planted));
  leases_->Lose(std::string(kSyncRunLeasePrefix) + tasks::ExecutionID(planted));
  ASSERT_TRUE(testsupport::Eventually([&] { return other.returned.load() && RunsDrained(); }));
  ClientTaskAnswer interrupted = coordinator_->GetGenerationTask(second);
  PLUVO_ASSERT_OK(interrupted.err);
  // ResumeID returns empty for the foreign receipt, and the kept request was erased when the call
  // was sent. With neither to go by, ResumeSyncRunLocked returns false and the task is settled as
  // interrupted.
  EXPECT_EQ(interrupted.task.error_code, kErrorCodePluginSyncInterrupted);
  std::lock_guard lock(runtime_->provider->get_mu);
  EXPECT_TRUE(runtime_->provider->read_ids.empty());
}

TEST_P(SyncRunTest, AProviderThatThrowsEndsOnlyItsOwnRunAndItsTaskIsInterrupted) {
  Answer([](const Context&, const gen::Request&) -> Result<gen::Response> {
    throw std::runtime_error("provider bug");
  });
  const std::string id = SubmitSync("image");
  ASSERT_TRUE(testsupport::Eventually([&] { return RunsDrained(); }));
  EXPECT_EQ(runtime_->releases.load(), 1) << "the admission is given back";
  // The run left no result: the next read settles the task instead of leaving it running.
  ClientTaskAnswer read = coordinator_->GetGenerationTask(id);
  PLUVO_ASSERT_OK(read.err);
  EXPECT_EQ(read.task.status, "failed");
  // The exception skipped the outcome's write, and the row holds neither a resume id nor an unsent
  // request, so the read can only settle it.
  EXPECT_EQ(read.task.error_code, kErrorCodePluginSyncInterrupted);
}

TEST_P(SyncRunTest, TheRunOutlivesTheRequestOnItsOwnThreadAndKeepsTheRequestsSignIn) {
  // Static so that the binder's lambda below can use the key without capturing it.
  static const ContextKey<std::string> kSignIn;
  std::mutex mu;
  std::string seen;
  bool registered = false;
  bool alive = false;
  Answer([&](const Context& ctx, const gen::Request&) -> Result<gen::Response> {
    std::string execution_id;
    auto listed = store_->List();
    if (listed.ok() && !listed->empty()) execution_id = tasks::ExecutionID(listed->front());
    // Copied out through a local so that the coordinator's mutex is released before the test's own
    // is taken, and the two are never held together.
    bool counted;
    {
      std::lock_guard<std::mutex> lock(coordinator_->state().mu);
      counted = coordinator_->state().sync_runs.contains(execution_id);
    }
    const std::string* sign_in = ctx.Value(kSignIn);
    std::lock_guard<std::mutex> lock(mu);
    registered = counted;
    alive = !ctx.Done();
    seen = sign_in ? *sign_in : "none";
    return gen::Response{.id = "r1", .status = "completed", .model = "model", .text = "hi"};
  });
  // The binder is what carries a value of the request over to the run: it is applied to the run's
  // context, which does not end with the request's.
  const Context request = domain::WithAccountRunBinder(ctx_, [](const Context& run) {
    return WithValue(run, kSignIn, std::string("browser-sign-in"));
  });
  auto [request_ctx, cancel] = WithCancel(request);
  auto answer = coordinator_->Submit(request_ctx, "", SyncMessage("text"), SyncRoute("text"),
                                     {.kind = "text", .route_id = "route", .model = "model"});
  cancel();  // the client goes away at once
  PLUVO_ASSERT_OK(answer);
  // The answer is the task as submitted; the run changes the stored row later and not this copy.
  EXPECT_EQ(answer->status, "queued");
  ASSERT_TRUE(testsupport::Eventually([&] { return Settled(answer->id); }));
  EXPECT_EQ(Stored(answer->id).status, "completed");
  EXPECT_EQ(Stored(answer->id).text, "hi");
  EXPECT_EQ(runtime_->releases.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(registered) << "the run is counted while it calls its provider";
  EXPECT_TRUE(alive) << "the ended request does not end the run";
  EXPECT_EQ(seen, "browser-sign-in");
}

TEST_P(SyncRunTest, ARunWhoseTaskMovedOnNeitherCallsNorWrites) {
  // Would leave the text "late" on the task if the run called its provider and recorded the
  // result.
  Answer([](const Context&, const gen::Request&) -> Result<gen::Response> {
    return gen::Response{.status = "completed", .model = "model", .text = "late"};
  });
  struct Case {
    const char* id;
    std::function<void(GenerationTaskRecord&)> move_on;
  } cases[] = {
      {"task-cancelled", [](GenerationTaskRecord& task) { task.status = "cancelled"; }},
      {"task-resubmitted",
       [](GenerationTaskRecord& task) {
         // Same task, new execution: the row stays active, so only the comparison of execution ids
         // in CurrentRunTask can turn the old run away.
         task.params[std::string(tasks::kPluginExecutionParam)] =
             json::Value(nlohmann::ordered_json(tasks::ExecutionPrefix(task.id) + "run-new"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    GenerationTaskRecord queued = Running(c.id);
    queued.status = "queued";
    PLUVO_ASSERT_OK(store_->Upsert(queued));
    GenerationTaskRecord moved = Stored(c.id);
    c.move_on(moved);
    PLUVO_ASSERT_OK(store_->Upsert(moved));
    const GenerationTaskRecord before = Stored(c.id);

    // Called directly with the outdated record, so the run takes place on the test's thread and is
    // over when the call returns; no polling is needed.
    coordinator_->RunSyncPlugin(ctx_, queued, SyncRoute("text"), {.route_id = "route"});
    const GenerationTaskRecord after = Stored(c.id);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.message, before.message);
    EXPECT_EQ(after.text, "");
    EXPECT_EQ(tasks::ExecutionID(after), tasks::ExecutionID(before));
    EXPECT_EQ(runtime_->provider->calls.load(), 0);
  }
}

TEST_P(SyncRunTest, OnlyImageRoutesGetAProgressSink) {
  for (const std::string kind : {"image", "text"}) {
    SCOPED_TRACE(kind);
    // Empty until the provider has looked, so the wait below can tell "not reached yet" from "no
    // checkpoint".
    std::optional<bool> checkpointed;
    Error reported;
    Answer([&](const Context& ctx, const gen::Request&) -> Result<gen::Response> {
      gen::Response partial{.id = "r1", .status = "running", .model = "model"};
      partial.assets.push_back({.kind = "image",
                                .base64 =
                                    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42"
                                    "mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
                                .mime_type = "image/png"});
      // Reports the first of two images. On the text route there is no sink to receive it, and the
      // report must still succeed without saving anything.
      reported = gen::ReportProgress(ctx, {.response = partial, .completed = 1, .total = 2});
      auto listed = store_->List();
      if (listed.ok() && !listed->empty()) {
        // The image pass leaves its checkpointed row in the store, so the text pass depends on the
        // newer task being at the front of the list.
        checkpointed = listed->front().params.contains(std::string(dg::kParamPluginResult));
      }
      // Fails after the report on purpose: for the image route the checkpoint holds progress, so
      // RecordSyncOutcomeLocked merges the reported image into a result and clears this error.
      return Errorf("second image failed");
    });
    const std::string id = SubmitSync(kind);
    ASSERT_TRUE(testsupport::Eventually([&] { return checkpointed.has_value() && RunsDrained(); }));
    PLUVO_EXPECT_OK(reported);
    EXPECT_EQ(*checkpointed, kind == "image");
    if (kind == "text") {
      EXPECT_EQ(Stored(id).status, "failed");
    }
    // A run that reported images is never a failure: the confirmed images are its result.
    if (kind == "image") {
      EXPECT_NE(Stored(id).status, "failed");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncRunTest, kEngines, EngineName);
// The derived fixture inherits helpers but no tests from SyncRunTest, so it needs an instantiation
// of its own to run.
INSTANTIATE_TEST_SUITE_P(Engines, SharedSyncRunTest, kEngines, EngineName);

// Synchronous runs of the fake plug-in's image route, each call a child process.
class SyncRunPluginTest : public testing::FakeStudioCoordinatorTest {
 protected:
  // Lets a plug-in call that is still stalled go on before the base fixture is torn down, even
  // when a test stopped early at a failed assertion.
  void TearDown() override {
    package_.Touch("release-stall");
    FakeStudioCoordinatorTest::TearDown();
  }
  // Signal 0 delivers nothing and just checks that the process exists. Only ESRCH counts as gone:
  // a permission error means it is there, and a child that has exited but was not yet reaped still
  // counts as present.
  static bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
};

TEST_P(SyncRunPluginTest, CancellingARunningTaskEndsThePluginProcessAtOnce) {
  std::optional<gen::ModelRoute> route =
      facade_->FindRoute(generationplugins::testing::kFakeImageSync);
  ASSERT_TRUE(route);
  // The marker has to exist before the submission, so that the process finds it and is still
  // running when the cancel comes.
  package_.Touch("stall-generate");
  dg::GenerationMessageRequest message = SyncMessage("image");
  message.route_id = route->id;
  auto answer = coordinator_->Submit(ctx_, "", message, *route,
                                     {.kind = "image", .route_id = route->id, .prompt = "a boat"});
  PLUVO_ASSERT_OK(answer);
  const std::string pid_file = package_.Path("generate.pid");
  // The plug-in writes its process id once it runs, so the file's appearance is the sign that
  // there is a process to end.
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(pid_file); }));
  const pid_t pid = std::stoi(generationplugins::testing::ReadFakeFile(pid_file));
  ASSERT_FALSE(ProcessGone(pid));
  EXPECT_EQ(Stored(answer->id).status, "running");

  ClientTaskAnswer cancelled = coordinator_->CancelGenerationTask(answer->id);
  PLUVO_ASSERT_OK(cancelled.err);
  EXPECT_TRUE(testsupport::Eventually([&] { return ProcessGone(pid); }))
      << "the plug-in process " << pid << " outlived the cancel";
  // The same check as RunsDrained, which belongs to the other fixture and cannot be called from
  // this one.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    return coordinator_->state().sync_runs.empty();
  }));
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(Stored(answer->id).status));
}

TEST_P(SyncRunPluginTest, ARunOfThePluginCheckpointsItsImage) {
  std::optional<gen::ModelRoute> route =
      facade_->FindRoute(generationplugins::testing::kFakeImageSync);
  ASSERT_TRUE(route);
  dg::GenerationMessageRequest message = SyncMessage("image");
  message.route_id = route->id;
  message.model = route->model;
  auto answer = coordinator_->Submit(
      ctx_, "", message, *route,
      {.kind = "image", .route_id = route->id, .model = route->model, .prompt = "a boat"});
  PLUVO_ASSERT_OK(answer);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    return coordinator_->state().sync_runs.empty();
  }));
  GenerationTaskRecord task = Stored(answer->id);
  EXPECT_NE(task.status, "failed") << task.error;
  // The message says "a cat" and the engine request "a boat", so this also shows that the
  // request's prompt is the one the plug-in receives.
  EXPECT_EQ(task.text, "a boat") << "the plug-in answers its prompt";
  // Without a media library the image waits in the checkpoint for a later saving pass.
  Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(task);
  PLUVO_ASSERT_OK(checkpoint);
  EXPECT_EQ(checkpoint->execution_id, tasks::ExecutionID(task));
  ASSERT_EQ(checkpoint->response.assets.size(), 1u);
  EXPECT_EQ(checkpoint->response.assets[0].mime_type, "image/png");
  EXPECT_TRUE(tasks::IsActiveGenerationStatus(task.status)) << task.status;
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncRunPluginTest, kEngines, EngineName);

TEST(CancellationGroupTest, ALaterRegistrationSurvivesTheEarlierOnesUnregister) {
  CancellationGroup group;
  int first = 0, second = 0;
  std::function<void()> unregister_first = group.Register("task-1", [&] { ++first; });
  // Ids are trimmed, so this lands on the same task as the first registration and replaces it.
  std::function<void()> unregister_second = group.Register(" task-1 ", [&] { ++second; });
  // Must remove nothing: the entry now belongs to the second registration. Removing by id alone
  // would leave the cancel below without a function to call, and second would stay 0.
  unregister_first();
  group.CancelActive("  task-1\t");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  unregister_second();
  group.CancelActive("task-1");
  EXPECT_EQ(second, 1);

  // Nothing is registered under a blank id or without a function.
  std::function<void()> none = group.Register("  ", [&] { ++first; });
  // The function returned for a refused registration can still be called, so callers need no check
  // before they unregister.
  none();
  group.CancelActive("");
  EXPECT_EQ(first, 0);
}

TEST(CancellationGroupTest, ACancelFunctionMayRegisterAgain) {
  CancellationGroup group;
  int cancels = 0;
  std::function<void()> unregister;
  unregister = group.Register("task-1", [&] {
    ++cancels;
    // Runs outside the group's lock.
    std::function<void()> again = group.Register("task-1", [&] { ++cancels; });
    (void)again;
  });
  // Runs the outer function, which brings cancels to 1 and registers the inner one under the same
  // id.
  group.CancelActive("task-1");
  // Runs the inner function, for a total of 2. Had the first cancel cleared the entry after
  // calling its function, the new registration would be lost and the total would stay at 1.
  group.CancelActive("task-1");
  EXPECT_EQ(cancels, 2);
}

}  // namespace
}  // namespace pluvo::service::generation::execution
