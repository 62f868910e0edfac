#include "packages/agent/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/agent/testing/memory_state_store.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace coordinator_test {

using agenttest::Binding;
using agenttest::MemoryStateStore;
using agenttest::Prompt;
using agenttest::RecordingSink;
using agenttest::ScriptedEngine;
using agenttest::StepClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits for nothing: the completion retries of a test run at once, each recorded.
class InstantTime final : public TimeSource {
 public:
  time_point Now() const override { return time_point(); }
  bool SleepUntil(time_point deadline, std::stop_token) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(deadline - time_point());
    return true;
  }
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                 const std::function<bool()>& pred) const override {
    return pred();
  }
  std::vector<duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<duration> sleeps_;
};

const ContextKey<std::string> kAccountKey;
std::string AccountOfTest(const Context& ctx) {
  const std::string* account = ctx.Value(kAccountKey);
  return account ? *account : "";
}
Context AsAccount(const std::string& account) {
  return WithValue(Context::Background(), kAccountKey, account);
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *kernel::NewScope(Context::Background(), "test");
    store_->account_of = AccountOfTest;
  }
  void TearDown() override {
    coordinator_.reset();
    root_.Close(Context::Background()).Ignore();
  }

  void Build(bool with_store = true) {
    std::vector<CoordinatorOption> options = {internal::WithClock(clock_),
                                              internal::WithRetryTimeSource(time_),
                                              WithAccountOf(AccountOfTest)};
    if (with_store) options.push_back(WithStateStore(store_));
    coordinator_ = *NewCoordinator(root_, engine_, sink_, options);
  }

  Session Create(const std::string& id, std::optional<EngineBinding> binding = std::nullopt) {
    Result<Session> s = coordinator_->CreateSession(
        ctx_,
        {.project_id = ProjectID("p1"), .session_id = SessionID(id), .engine_binding = binding});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : Session{};
  }

  StartRunRequest Request(const std::string& session, const std::string& run = "") {
    return {.project_id = ProjectID("p1"),
            .session_id = SessionID(session),
            .run_id = RunID(run),
            .prompt = Prompt()};
  }

  std::pair<agent::Run, Error> RunToEnd(const StartRunRequest& request) {
    Result<agent::Run> started = coordinator_->StartRun(ctx_, request);
    if (!started.ok()) return {agent::Run{}, started.error()};
    return coordinator_->WaitRun(ctx_, started->session_id, started->id);
  }

  Context ctx_ = Context::Background();
  kernel::Scope root_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  InstantTime time_;
  std::shared_ptr<MemoryStateStore> store_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::unique_ptr<Coordinator> coordinator_;
};

TEST_F(CoordinatorTest, NewCoordinatorRefusesMissingPieces) {
  EXPECT_EQ(NewCoordinator(kernel::Scope(), engine_, sink_).error().Message(),
            "invalid agent argument: parent scope is nil");
  EXPECT_EQ(NewCoordinator(root_, nullptr, sink_).error().Message(),
            "invalid agent argument: engine is nil");
  EXPECT_EQ(NewCoordinator(root_, engine_, sink_, {internal::WithClock(nullptr)}).error().Message(),
            "invalid agent argument: coordinator clock or id generator is nil");
}

TEST_F(CoordinatorTest, AdmittedRunEndsInTheFixedEventOrder) {
  Build();
  const EngineBinding returned{.engine_id = "pi", .session_id = "es-2", .instruction_digest = "d"};
  engine_->SetScript([&](const Context& ctx, RunRequest& request,
                         EventSink& sink) -> Result<RunResult> {
    EXPECT_EQ(request.prompt.digest, Prompt().digest);
    EXPECT_EQ(request.options.model, "m");
    PLUVO_TRY(sink.Publish(
        ctx, Event{.kind = kEventMessageDelta,
                   .message =
                       MessageEvent{.role = "assistant", .phase = "final_answer", .delta = "h"}}));
    return RunResult{.binding = returned,
                     .final_message = MessageEvent{
                         .role = "assistant", .phase = "final_answer", .content = "hi"}};
  });
  const uint64_t created = Create("chat-1").revision;
  StartRunRequest request = Request("chat-1");
  request.options.model = "  m ";
  Result<agent::Run> started = coordinator_->StartRun(ctx_, request);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_TRUE(RE2::FullMatch(started->id.String(), "run-[0-9a-f]{32}")) << started->id.String();
  EXPECT_EQ(started->status, kRunRunning);

  auto [run, err] = coordinator_->WaitRun(ctx_, SessionID("chat-1"), started->id);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(run.status, kRunSucceeded);
  EXPECT_EQ(run.message, "Agent completed");
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.message.delta",
                                                "agent.message.completed", "agent.run.succeeded"));
  std::vector<uint64_t> numbers;
  for (const Event& e : sink_->Events()) numbers.push_back(e.sequence);
  EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 4));

  Session session = *coordinator_->GetSession(ctx_, SessionID("chat-1"));
  EXPECT_TRUE(session.active_run_id.empty());
  EXPECT_EQ(session.last_run_status, kRunSucceeded);
  EXPECT_EQ(session.engine_binding, returned);
  EXPECT_EQ(session.revision, created + 3);  // start, bind, finish
  EXPECT_EQ(store_->StoredSession(SessionID("chat-1")), session);
  EXPECT_EQ(store_->StoredRun(run.id), run);
  EXPECT_THAT(store_->PendingTerminalEvents(), ElementsAre(run.id));
}

// Every run stays in memory once it ended; the engine's final answer, which is as long as the
// answer, does not (the sink's journal has it).
TEST_F(CoordinatorTest, AnEndedRunKeepsNoneOfItsFinalAnswer) {
  coordinator_ = *NewCoordinator(root_, engine_, std::make_shared<DiscardEventSink>(),
                                 {internal::WithClock(clock_), WithStateStore(store_)});
  constexpr size_t kAnswer = 4 << 20;
  constexpr int kRuns = 8;
  engine_->SetScript([&](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
    return RunResult{.final_message = MessageEvent{.role = "assistant",
                                                   .phase = "final_answer",
                                                   .content = std::string(kAnswer, 'a')}};
  });
  Create("chat-1");
  auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  PLUVO_ASSERT_OK(RunToEnd(Request("chat-1")).second);  // the first run's own allocations
  const size_t before = in_use();
  for (int i = 1; i < kRuns; ++i) {
    auto [run, err] = RunToEnd(Request("chat-1"));
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(run.status, kRunSucceeded);
  }
  const size_t after = in_use();
  EXPECT_LT(after, before + kAnswer)
      << "held " << (after - before) << " bytes more after " << kRuns - 1 << " runs";
}

// The step before the engine runs on the run's thread after the start has been published;
// when it fails the run fails with its message and the engine is never asked.
TEST_F(CoordinatorTest, TheStepBeforeTheEngineRunsFirstAndItsFailureFailsTheRun) {
  Build();
  Create("chat-1");
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  engine_->SetScript([&](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
    note("engine");
    return RunResult{};
  });
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "passes");
    order.clear();
    StartRunRequest request = Request("chat-1");
    request.before_engine = [&, fails](const Context& ctx) -> Error {
      EXPECT_FALSE(ctx.Done());
      note("before");
      return fails ? Error("请先登录 Quorvel 账号") : Error();
    };
    auto [run, err] = RunToEnd(request);
    if (fails) {
      EXPECT_EQ(run.status, kRunFailed);
      EXPECT_EQ(run.message, "请先登录 Quorvel 账号");
      EXPECT_THAT(order, ElementsAre("before"));
      EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.run.failed"));
    } else {
      EXPECT_EQ(run.status, kRunSucceeded);
      EXPECT_THAT(order, ElementsAre("before", "engine"));
    }
    Session session = *coordinator_->GetSession(ctx_, SessionID("chat-1"));
    EXPECT_TRUE(session.active_run_id.empty());
    EXPECT_EQ(session.last_run_status, fails ? kRunFailed : kRunSucceeded);
  }
}

TEST_F(CoordinatorTest, AdmissionRefusalsChangeNothing) {
  Build();
  engine_->SetScript(agenttest::UntilCancelled);
  Create("plain");
  Create("bound", Binding());
  Create("gone");
  PLUVO_ASSERT_OK(coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("gone")).error());
  PLUVO_ASSERT_OK(coordinator_->StartRun(ctx_, Request("plain", "run-1")).error());
  const uint64_t bound_revision = store_->StoredSession(SessionID("bound"))->revision;

  EngineBinding other = Binding();
  other.runtime_route = "remote";
  struct Case {
    std::string name;
    StartRunRequest request;
    std::string error;
    const Error& sentinel;
  };
  Case cases[] = {
      {"archived", Request("gone"), "agent session is archived: gone", ErrSessionArchived()},
      {"run id in use, padded", Request("bound", " run-1 "),
       "agent resource already exists: run run-1", ErrAlreadyExists()},
      {"stale revision", Request("bound"),
       "agent state revision conflict: prepared session revision changed", ErrRevisionConflict()},
      {"rebind without revision", Request("bound"),
       "invalid agent argument: engine rebind requires the prepared session revision",
       ErrInvalidArgument()},
      {"rebind from another binding", Request("bound"),
       "agent state revision conflict: prepared engine binding changed", ErrRevisionConflict()},
      {"rebind of an unbound session", Request("plain"),
       "agent state revision conflict: prepared engine binding changed", ErrRevisionConflict()},
      {"other project", Request("bound"),
       "agent session project mismatch: session bound belongs to project p1", ErrProjectMismatch()},
  };
  cases[2].request.expected_session_revision = bound_revision + 7;
  cases[3].request.engine_rebind = SessionEngineRebind{.previous = Binding(), .next = other};
  cases[4].request.expected_session_revision = bound_revision;
  cases[4].request.engine_rebind = SessionEngineRebind{.previous = other, .next = other};
  cases[5].request.expected_session_revision = store_->StoredSession(SessionID("plain"))->revision;
  cases[5].request.engine_rebind = SessionEngineRebind{.previous = Binding(), .next = other};
  cases[6].request.project_id = ProjectID("p2");
  const size_t events = sink_->Events().size();
  const int writes = store_->Writes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<agent::Run> got = coordinator_->StartRun(ctx_, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(Is(got.error(), c.sentinel));
  }
  EXPECT_EQ(sink_->Events().size(), events);
  EXPECT_EQ(store_->Writes(), writes);
  EXPECT_EQ(coordinator_->GetSession(ctx_, SessionID("bound"))->revision, bound_revision);
}

TEST_F(CoordinatorTest, RebindAndRevisionCheckRaiseTheRevisionByWhatTheyChange) {
  Build();
  EngineBinding next = Binding();
  next.session_id = "es-9";
  Create("a", Binding());
  Create("b", Binding());
  const uint64_t before = store_->StoredSession(SessionID("a"))->revision;

  StartRunRequest rebind = Request("a");
  rebind.expected_session_revision = before;
  rebind.engine_rebind = SessionEngineRebind{.previous = Binding(), .next = next};
  std::optional<EngineBinding> seen;
  // Each run waits for the revision to be read: its end raises the revision again.
  std::binary_semaphore gate(0);
  engine_->SetScript([&](const Context&, RunRequest& request, EventSink&) -> Result<RunResult> {
    seen = request.binding;
    gate.acquire();
    return RunResult{};
  });
  Result<agent::Run> rebound = coordinator_->StartRun(ctx_, rebind);
  ASSERT_TRUE(rebound.ok());
  EXPECT_EQ(store_->StoredSession(SessionID("a"))->revision, before + 2);
  gate.release();
  coordinator_->WaitRun(ctx_, SessionID("a"), rebound->id);
  EXPECT_EQ(seen, next);

  StartRunRequest checked = Request("b");
  checked.expected_session_revision = before;
  Result<agent::Run> plain = coordinator_->StartRun(ctx_, checked);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(store_->StoredSession(SessionID("b"))->revision, before + 1);
  gate.release();
  coordinator_->WaitRun(ctx_, SessionID("b"), plain->id);
  EXPECT_EQ(seen, Binding());
}

TEST_F(CoordinatorTest, RefusedAdmissionLeavesNoTraceAndTheIdCanBeUsedAgain) {
  Build();
  Create("chat-1");
  bool refuse = true;
  store_->refuse = [&](std::string_view op) {
    return op == "AdmitRun" && std::exchange(refuse, false) ? Error("database is locked") : Error();
  };
  Result<agent::Run> first = coordinator_->StartRun(ctx_, Request("chat-1", "run-1"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "persisting run admission: database is locked");
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_TRUE(
      Is(coordinator_->GetRun(ctx_, SessionID("chat-1"), RunID("run-1")).error(), ErrNotFound()));
  EXPECT_TRUE(
      Is(coordinator_->WaitRun(ctx_, SessionID("chat-1"), RunID("run-1")).second, ErrNotFound()));

  auto [run, err] = RunToEnd(Request("chat-1", "run-1"));
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(run.status, kRunSucceeded);
}

TEST_F(CoordinatorTest, EngineSinkRefusesTheCoordinatorsOwnKindsAndTheRunGoesOn) {
  Build();
  Create("chat-1");
  std::vector<std::string> refusals;
  engine_->SetScript([&](const Context& ctx, RunRequest&, EventSink& sink) -> Result<RunResult> {
    const Event events[] = {
        {.kind = kEventRunSucceeded, .lifecycle = LifecycleEvent{.status = kRunSucceeded}},
        {.kind = kEventRunStarted, .lifecycle = LifecycleEvent{.status = kRunRunning}},
        {.kind = kEventInteractionResolved, .interaction = InteractionEvent{}},
        {.kind = kEventInteractionClosed, .interaction = InteractionEvent{}},
        {.kind = kEventInteractionRequested, .interaction = InteractionEvent{}},
    };
    for (const Event& e : events) {
      Error err = sink.Publish(ctx, e);
      EXPECT_TRUE(Is(err, ErrInvalidEvent()));
      refusals.push_back(err.Message());
    }
    return RunResult{};
  });
  auto [run, err] = RunToEnd(Request("chat-1"));
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(run.status, kRunSucceeded);
  const std::string lifecycle =
      "invalid agent event: Engine cannot publish authoritative lifecycle events";
  const std::string answers =
      "invalid agent event: Engine cannot publish user interaction responses";
  EXPECT_THAT(refusals, ElementsAre(lifecycle, lifecycle, answers, answers,
                                    "invalid agent event: interaction request payload is missing"));
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.run.succeeded"));
}

TEST_F(CoordinatorTest, EngineOutcomesDecideStatusMessageAndFinalError) {
  Build();
  // "é" straddles byte 1000, so the cut falls before it.
  const std::string long_text = std::string(999, 'x') + "\xc3\xa9" + std::string(4000, 'y');
  struct Case {
    std::string name;
    agenttest::EngineScript script;
    std::string status;
    std::string message;
    std::string final_error;  // empty: none
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"engine error",
       [](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
         return Error("  model unavailable ");
       },
       "failed",
       "model unavailable",
       "  model unavailable ",
       {"agent.run.started", "agent.run.failed"}},
      {"long engine error",
       [&](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
         return Error(long_text);
       },
       "failed",
       std::string(999, 'x'),
       long_text,
       {"agent.run.started", "agent.run.failed"}},
      {"invalid returned binding",
       [](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
         return RunResult{.binding = EngineBinding{.session_id = "es"},
                          .final_message = MessageEvent{
                              .role = "assistant", .phase = "final_answer", .content = "x"}};
       },
       "failed",
       "invalid agent argument: engine id is empty",
       "invalid agent argument: engine id is empty",
       {"agent.run.started", "agent.message.completed", "agent.run.failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "chat-" + std::to_string(&c - cases);
    Create(id);
    engine_->SetScript(c.script);
    auto [run, err] = RunToEnd(Request(id));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(err.Message(), c.final_error);
    EXPECT_EQ(sink_->Kinds(run.id), c.kinds);
    EXPECT_EQ(coordinator_->GetSession(ctx_, SessionID(id))->last_message, c.message);
  }
}

TEST_F(CoordinatorTest, RefusedStartedEventFailsTheRunWithoutTerminalEvent) {
  Build();
  Create("chat-1");
  bool engine_ran = false;
  engine_->SetScript([&](const Context&, RunRequest&, EventSink&) -> Result<RunResult> {
    engine_ran = true;
    return RunResult{};
  });
  sink_->refuse = [](const Event&) { return Error("journal full"); };
  Result<agent::Run> started = coordinator_->StartRun(ctx_, Request("chat-1", "run-1"));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(), "publishing agent event: journal full");
  auto [run, err] = coordinator_->WaitRun(ctx_, SessionID("chat-1"), RunID("run-1"));
  EXPECT_EQ(err.Message(), "publishing agent event: journal full");
  EXPECT_EQ(run.status, kRunFailed);
  EXPECT_EQ(run.message, "publishing agent event: journal full");
  EXPECT_FALSE(engine_ran);
  EXPECT_TRUE(store_->StoredSession(SessionID("chat-1"))->active_run_id.empty());
}

TEST_F(CoordinatorTest, CheckpointsKeepTheirIdentity) {
  Build();
  Create("chat-1", Binding());
  EngineCheckpoint first{.binding = Binding(), .turn_id = "turn-1"};
  EngineCheckpoint digest_only = first;
  digest_only.binding.instruction_digest = "sha256:new";
  struct Step {
    std::string name;
    EngineCheckpoint checkpoint;
    std::string error;  // empty: accepted
  };
  std::vector<Step> steps = {
      {"first", first, ""},
      {"other engine session", first, "checkpoint execution identity changed"},
      {"turn dropped", first, "checkpoint execution identity changed"},
      {"other turn", first, "checkpoint execution identity changed"},
      {"other route", first, "checkpoint execution identity changed"},
      {"only the digest changed", digest_only, ""},
  };
  steps[1].checkpoint.binding.session_id = "es-other";
  steps[2].checkpoint.turn_id = "";
  steps[3].checkpoint.turn_id = "turn-2";
  steps[4].checkpoint.binding.runtime_route = "remote";
  agent::Run before_run;
  Session before_session;
  engine_->SetScript([&](const Context& ctx, RunRequest& request, EventSink&) -> Result<RunResult> {
    before_session = *coordinator_->GetSession(ctx_, SessionID("chat-1"));
    before_run = *coordinator_->GetRun(ctx_, SessionID("chat-1"), request.run_id);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Error err = request.control->Checkpoint(ctx, step.checkpoint);
      if (step.error.empty()) {
        PLUVO_EXPECT_OK(err);
      } else {
        EXPECT_TRUE(Is(err, ErrRevisionConflict())) << err.Message();
        EXPECT_THAT(err.Message(), HasSubstr(step.error));
      }
    }
    return RunResult{};
  });
  auto [run, err] = RunToEnd(Request("chat-1"));
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(run.execution, digest_only);
  EXPECT_EQ(run.revision, before_run.revision + 3);  // two checkpoints, then the finish
  Session session = *coordinator_->GetSession(ctx_, SessionID("chat-1"));
  EXPECT_EQ(session.engine_binding, digest_only.binding);
  EXPECT_EQ(session.revision, before_session.revision + 3);
}

// An engine that fails after its first checkpoint leaves the binding it checkpointed on the
// session: the next run continues the engine's session rather than starting another.
TEST_F(CoordinatorTest, ARunThatFailsAfterItsCheckpointLeavesItsBindingForTheNextRun) {
  Build();
  Create("chat-1");
  const EngineBinding bound{.engine_id = "pi", .session_id = "pi-abc", .instruction_digest = "d"};
  engine_->SetScript([&](const Context& ctx, RunRequest& request, EventSink&) -> Result<RunResult> {
    EXPECT_FALSE(request.binding);
    PLUVO_TRY(request.control->Checkpoint(
        ctx, EngineCheckpoint{.binding = bound, .turn_id = request.run_id.String()}));
    return Error("pi exited");
  });
  auto [failed, err] = RunToEnd(Request("chat-1"));
  EXPECT_EQ(failed.status, kRunFailed);
  EXPECT_EQ(coordinator_->GetSession(ctx_, SessionID("chat-1"))->engine_binding, bound);

  std::optional<EngineBinding> seen;
  engine_->SetScript([&](const Context&, RunRequest& request, EventSink&) -> Result<RunResult> {
    seen = request.binding;
    return RunResult{};
  });
  auto [next, next_err] = RunToEnd(Request("chat-1"));
  PLUVO_ASSERT_OK(next_err);
  EXPECT_EQ(seen, bound);
}

TEST_F(CoordinatorTest, RunControlRefusesAfterTheRunEnded) {
  Build();
  Create("chat-1");
  std::shared_ptr<RunControl> control;
  engine_->SetScript(
      [&](const Context& ctx, RunRequest& request, EventSink& sink) -> Result<RunResult> {
        control = request.control;
        // Nothing waits under this id: success, and nothing is published.
        PLUVO_EXPECT_OK(control->CloseInteraction(ctx, InteractionID("ask-1"), "gone"));
        EXPECT_EQ(control->CloseInteraction(ctx, InteractionID(" ask-1"), "x").Message(),
                  "invalid agent argument: invalid interaction id");
        // A waiting question is withdrawn with the reason trimmed, and can no longer be answered.
        InteractionRequest ask{.id = InteractionID("ask-2"), .kind = "form", .title = "Pick"};
        PLUVO_TRY(sink.Publish(ctx, Event{.kind = kEventInteractionRequested,
                                          .interaction = InteractionEvent{.request = ask}}));
        PLUVO_TRY(control->CloseInteraction(ctx, InteractionID("ask-2"), "  no longer needed "));
        EXPECT_TRUE(Is(coordinator_->ResolveInteraction(
                           ctx_, request.session_id, request.run_id,
                           {.interaction_id = InteractionID("ask-2"), .action_id = "ok"}),
                       ErrNotFound()));
        return RunResult{};
      });
  auto [run, err] = RunToEnd(Request("chat-1"));
  PLUVO_ASSERT_OK(err);
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.interaction.requested",
                                                "agent.interaction.closed", "agent.run.succeeded"));
  EXPECT_EQ(sink_->Events()[2].interaction->closure->reason, "no longer needed");
  EXPECT_TRUE(
      control->CloseInteraction(ctx_, InteractionID("ask-1"), "late").SameAs(ErrRunTerminal()));
  EXPECT_TRUE(
      control->Checkpoint(ctx_, EngineCheckpoint{.binding = Binding()}).SameAs(ErrRunTerminal()));
}

// A refused completion no longer wedges the session: it is retried, and a conflict with a run
// another writer finished adopts what that writer stored.
TEST_F(CoordinatorTest, RefusedCompletionIsRetriedOrAdopted) {
  Build();
  struct Case {
    std::string name;
    int refusals;  // how many FinishRun calls fail before the store accepts
    bool conflict_with_recovery;
    std::string status;
    std::string message;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"refused once",
       1,
       false,
       "succeeded",
       "Agent completed",
       {"agent.run.started", "agent.run.succeeded"}},
      {"refused four times",
       4,
       false,
       "succeeded",
       "Agent completed",
       {"agent.run.started", "agent.run.succeeded"}},
      {"finished by another writer",
       1,
       true,
       "cancelled",
       "Agent interrupted by server restart",
       {"agent.run.started", "agent.run.cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "chat-" + std::to_string(&c - cases);
    Create(id);
    int left = c.refusals;
    store_->refuse = [&](std::string_view op) -> Error {
      if (op != "FinishRun" || left == 0) return Error();
      --left;
      if (!c.conflict_with_recovery) return Error("database is locked");
      // Another process recovered the run just before this completion.
      Session s = *store_->StoredSession(SessionID(id));
      agent::Run r = *store_->StoredRun(s.active_run_id);
      EXPECT_TRUE(r.Cancel("Agent interrupted by server restart", agenttest::kT2).ok());
      EXPECT_TRUE(s.FinishRun(r.id, kRunCancelled, r.message, agenttest::kT2).ok());
      store_->PutRun(r);
      store_->PutSession(s);
      return Errorf("%w: session %s", ErrRevisionConflict(), id);
    };
    auto [run, err] = RunToEnd(Request(id));
    store_->refuse = nullptr;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(sink_->Kinds(run.id), c.kinds);
    Session session = *coordinator_->GetSession(ctx_, SessionID(id));
    EXPECT_TRUE(session.active_run_id.empty());
    EXPECT_EQ(session, store_->StoredSession(SessionID(id)));
    // The session is free for the next run.
    EXPECT_EQ(RunToEnd(Request(id)).first.status, kRunSucceeded);
  }
  // Backoff doubles between attempts.
  std::vector<std::chrono::milliseconds> sleeps;
  for (auto d : time_.Sleeps())
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  EXPECT_THAT(sleeps, ElementsAre(std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                  std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                                  std::chrono::milliseconds(80)));
}

// A completion the store keeps refusing (a full disk) ends the run in memory all the same:
// the session reads idle, a new run is refused with the store's own error until the end is
// written, and the end is written as soon as the store takes it again.
TEST_F(CoordinatorTest, ACompletionTheStoreRefusesEndsInMemoryAndIsWrittenOnceTheStoreTakesIt) {
  Build();
  Create("chat-1");
  std::atomic<bool> full = true;
  store_->refuse = [&](std::string_view op) {
    return op == "FinishRun" && full ? Error("disk full") : Error();
  };
  auto [run, err] = RunToEnd(Request("chat-1", "run-1"));
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(run.status, kRunSucceeded);
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.run.succeeded"));
  Session session = *coordinator_->GetSession(ctx_, SessionID("chat-1"));
  EXPECT_TRUE(session.active_run_id.empty());
  EXPECT_EQ(session.last_run_status, kRunSucceeded);
  EXPECT_EQ(store_->StoredSession(SessionID("chat-1"))->active_run_id, RunID("run-1"));
  EXPECT_THAT(coordinator_->StartRun(ctx_, Request("chat-1")).error().Message(),
              HasSubstr("disk full"));

  full = false;
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return store_->StoredSession(SessionID("chat-1")) == session; }));
  EXPECT_EQ(store_->StoredRun(run.id), run);
  EXPECT_THAT(store_->PendingTerminalEvents(), ElementsAre(run.id));
  EXPECT_EQ(RunToEnd(Request("chat-1")).first.status, kRunSucceeded);
}

// A session a recovery ended while this end waited takes what the recovery stored.
TEST_F(CoordinatorTest, AnEndTheStoreRefusedGivesWayToOneAnotherWriterStored) {
  Build();
  Create("chat-1");
  std::atomic<bool> full = true;
  store_->refuse = [&](std::string_view op) {
    return op == "FinishRun" && full ? Error("disk full") : Error();
  };
  PLUVO_ASSERT_OK(RunToEnd(Request("chat-1", "run-1")).second);
  Session s = *store_->StoredSession(SessionID("chat-1"));
  agent::Run r = *store_->StoredRun(RunID("run-1"));
  ASSERT_TRUE(r.Cancel("Agent interrupted by server restart", agenttest::kT2).ok());
  ASSERT_TRUE(s.FinishRun(r.id, kRunCancelled, r.message, agenttest::kT2).ok());
  store_->PutRun(r);
  store_->PutSession(s);
  full = false;
  EXPECT_TRUE(testsupport::Eventually([&] {
    return coordinator_->GetSession(ctx_, SessionID("chat-1"))->last_run_status == kRunCancelled;
  }));
  EXPECT_EQ(coordinator_->GetRun(ctx_, SessionID("chat-1"), RunID("run-1"))->status, kRunCancelled);
  EXPECT_EQ(RunToEnd(Request("chat-1")).first.status, kRunSucceeded);
}

TEST_F(CoordinatorTest, GetRunFallsBackToTheStoreUnderTheRequestedSession) {
  Build();
  Create("chat-1");
  Create("chat-2");
  auto [run, err] = RunToEnd(Request("chat-1", "run-1"));
  PLUVO_ASSERT_OK(err);
  agent::Run old =
      *NewRun(RunID("run-old"), SessionID("chat-1"), ProjectID("p1"), "d", agenttest::kT0);
  store_->PutRun(old);

  EXPECT_EQ(*coordinator_->GetRun(ctx_, SessionID("chat-1"), RunID("run-old")), old);
  EXPECT_TRUE(
      Is(coordinator_->WaitRun(ctx_, SessionID("chat-1"), RunID("run-old")).second, ErrNotFound()));
  Error elsewhere = coordinator_->GetRun(ctx_, SessionID("chat-2"), RunID("run-1")).error();
  EXPECT_EQ(elsewhere.Message(),
            "loading persisted run run-1: agent resource not found: run run-1");

  std::vector<std::pair<std::string, bool>> seen;
  auto record = [&](const agent::Run& r, bool found) {
    seen.emplace_back(r.id.String(), found);
    return Error();
  };
  PLUVO_EXPECT_OK(
      coordinator_->WithRunSnapshot(ctx_, SessionID(" chat-1"), RunID("run-1 "), record));
  PLUVO_EXPECT_OK(coordinator_->WithRunSnapshot(ctx_, SessionID("chat-1"), RunID("nope"), record));
  PLUVO_EXPECT_OK(
      coordinator_->WithRunSnapshot(ctx_, SessionID("chat-1"), RunID("run-old"), record));
  EXPECT_THAT(seen, ElementsAre(std::make_pair("run-1", true), std::make_pair("", false),
                                std::make_pair("run-old", true)));
}

TEST_F(CoordinatorTest, CreateSessionIdsRevisionsAndDuplicates) {
  Build();
  Result<Session> generated = coordinator_->CreateSession(ctx_, {.project_id = ProjectID("p1")});
  ASSERT_TRUE(generated.ok());
  EXPECT_TRUE(RE2::FullMatch(generated->id.String(), "session-[0-9a-f]{32}"));
  EXPECT_EQ(generated->revision, 1u);
  Session bound = Create(" padded ", Binding());
  EXPECT_EQ(bound.id, SessionID("padded"));
  EXPECT_EQ(bound.revision, 2u);
  EXPECT_EQ(bound.updated_at, bound.created_at);

  EXPECT_EQ(
      coordinator_
          ->CreateSession(ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("padded")})
          .error()
          .Message(),
      "agent resource already exists: session padded");
  store_->PutSession(*NewSession(SessionID("stored"), ProjectID("p1"), agenttest::kT0));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Error err = coordinator_
                    ->CreateSession(
                        ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("stored")})
                    .error();
    EXPECT_EQ(err.Message(),
              "persisting session creation: agent resource already exists: session stored");
  }
}

TEST_F(CoordinatorTest, ListsComeFromTheStoreNewestFirst) {
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store ? "store" : "memory");
    coordinator_.reset();
    store_ = std::make_shared<MemoryStateStore>();
    Build(with_store);
    Create("b");
    Create("a");  // same instant as b: ordered by id
    clock_->Advance(std::chrono::seconds(1));
    Create("c");
    clock_->Advance(std::chrono::seconds(1));
    PLUVO_ASSERT_OK(coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("b")).error());
    auto ids = [](const std::vector<Session>& sessions) {
      std::vector<std::string> out;
      for (const Session& s : sessions) out.push_back(s.id.String());
      return out;
    };
    EXPECT_THAT(ids(*coordinator_->ListSessions(ctx_, ProjectID("p1"), "")),
                ElementsAre("b", "c", "a"));
    EXPECT_THAT(ids(*coordinator_->ListSessions(ctx_, ProjectID("p1"), "active")),
                ElementsAre("c", "a"));
    EXPECT_EQ(coordinator_->ListSessions(ctx_, ProjectID("p1"), "deleted").error().Message(),
              "invalid agent argument: unsupported session status \"deleted\"");
  }
}

TEST_F(CoordinatorTest, SessionLifecycleOperations) {
  Build();
  Create("chat-1");
  engine_->SetScript(agenttest::UntilCancelled);
  agent::Run running = *coordinator_->StartRun(ctx_, Request("chat-1"));

  EXPECT_TRUE(Is(coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("chat-1")).error(),
                 ErrActiveRun()));
  EXPECT_EQ(coordinator_->DeleteSession(ctx_, ProjectID("p1"), SessionID("chat-1")).Message(),
            "agent session already has an active run: chat-1");
  EXPECT_EQ(coordinator_->DeleteSession(ctx_, ProjectID("p2"), SessionID("chat-1")).Message(),
            "agent session project mismatch: session chat-1 belongs to project p1");
  auto titled = *coordinator_->SetSessionTitleIfEmpty(ctx_, SessionID("chat-1"), " Plan ");
  EXPECT_EQ(titled.first.title, "Plan");
  EXPECT_TRUE(titled.second);
  const int writes = store_->Writes();
  EXPECT_FALSE(coordinator_->SetSessionTitleIfEmpty(ctx_, SessionID("chat-1"), "Other")->second);
  EXPECT_EQ(coordinator_->SetSessionTitleIfEmpty(ctx_, SessionID("chat-1"), " ").error().Message(),
            "invalid agent argument: session title is empty");
  EXPECT_EQ(store_->Writes(), writes);

  PLUVO_ASSERT_OK(coordinator_->CancelRun(ctx_, running.session_id, running.id));
  coordinator_->WaitRun(ctx_, running.session_id, running.id);
  Session archived = *coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("chat-1"));
  EXPECT_EQ(archived.status, kSessionArchived);
  const int after_archive = store_->Writes();
  EXPECT_EQ(*coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("chat-1")), archived);
  EXPECT_EQ(store_->Writes(), after_archive);
  EXPECT_TRUE(Is(coordinator_->StartRun(ctx_, Request("chat-1")).error(), ErrSessionArchived()));

  Session restored = *coordinator_->RestoreSession(ctx_, ProjectID("p1"), SessionID("chat-1"));
  EXPECT_EQ(restored.status, kSessionActive);
  EXPECT_EQ(*coordinator_->RestoreSession(ctx_, ProjectID("p1"), SessionID("chat-1")), restored);
  engine_->SetScript(nullptr);
  EXPECT_EQ(RunToEnd(Request("chat-1")).first.status, kRunSucceeded);

  PLUVO_ASSERT_OK(coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("chat-1")).error());
  PLUVO_ASSERT_OK(coordinator_->DeleteSession(ctx_, ProjectID("p1"), SessionID("chat-1")));
  EXPECT_FALSE(store_->StoredSession(SessionID("chat-1")));
  EXPECT_TRUE(
      Is(coordinator_->DeleteSession(ctx_, ProjectID("p1"), SessionID("chat-1")), ErrNotFound()));
}

TEST_F(CoordinatorTest, SessionsLoadedFromTheStoreGetScopesByStatus) {
  Build();
  Session active = *NewSession(SessionID("active"), ProjectID("p1"), agenttest::kT0);
  Session archived = *NewSession(SessionID("archived"), ProjectID("p1"), agenttest::kT0);
  ASSERT_TRUE(archived.Archive(agenttest::kT1).ok());
  store_->PutSession(active);
  store_->PutSession(archived);
  EXPECT_EQ(RunToEnd(Request("active")).first.status, kRunSucceeded);
  EXPECT_TRUE(Is(coordinator_->StartRun(ctx_, Request("archived")).error(), ErrSessionArchived()));
  EXPECT_EQ(coordinator_->GetSession(ctx_, SessionID("missing")).error().Message(),
            "loading persisted session missing: agent resource not found: session missing");
}

// Sessions held in memory answer only the account that owns them, as the store's reads do.
TEST_F(CoordinatorTest, CachedSessionsOfAnotherAccountAreAbsent) {
  for (bool with_store : {false, true}) {  // the store's run last, for what follows
    SCOPED_TRACE(with_store ? "store" : "memory");
    coordinator_.reset();
    store_ = std::make_shared<MemoryStateStore>();
    store_->account_of = AccountOfTest;
    Build(with_store);
    ASSERT_TRUE(coordinator_
                    ->CreateSession(AsAccount("alice"), {.project_id = ProjectID("p1"),
                                                         .session_id = SessionID("mine")})
                    .ok());
    struct Case {
      std::string account;
      bool visible;
    };
    for (const Case& c : {Case{"alice", true}, Case{"", true}, Case{"bob", false}}) {
      SCOPED_TRACE(c.account);
      const Context ctx = AsAccount(c.account);
      Result<Session> got = coordinator_->GetSession(ctx, SessionID("mine"));
      EXPECT_EQ(got.ok(), c.visible);
      Result<std::vector<Session>> listed = coordinator_->ListSessions(ctx, ProjectID("p1"), "");
      EXPECT_EQ(listed->size(), c.visible ? 1u : 0u);
      if (c.visible) continue;
      EXPECT_TRUE(Is(got.error(), ErrNotFound()));
      EXPECT_TRUE(Is(coordinator_->StartRun(ctx, Request("mine")).error(), ErrNotFound()));
      EXPECT_TRUE(Is(coordinator_->ArchiveSession(ctx, ProjectID("p1"), SessionID("mine")).error(),
                     ErrNotFound()));
    }
  }
  // Loaded for no account, the owner is asked of the store.
  Session stored = *NewSession(SessionID("theirs"), ProjectID("p1"), agenttest::kT0);
  store_->PutSession(stored, "carol");
  ASSERT_TRUE(coordinator_->GetSession(ctx_, SessionID("theirs")).ok());
  EXPECT_TRUE(
      Is(coordinator_->GetSession(AsAccount("bob"), SessionID("theirs")).error(), ErrNotFound()));
  EXPECT_TRUE(coordinator_->GetSession(AsAccount("carol"), SessionID("theirs")).ok());
  EXPECT_TRUE(
      Is(coordinator_->GetSession(AsAccount("bob"), SessionID("theirs")).error(), ErrNotFound()));
}

class RecoveryTest : public CoordinatorTest {
 protected:
  // A session of the store whose run is stored with status.
  void Interrupted(const std::string& id, const RunStatus& status, bool store_run = true) {
    clock_->Advance(std::chrono::seconds(10));  // the restart comes after the seeded runs
    Session s = *NewSession(SessionID(id), ProjectID("p1"), agenttest::kT0);
    const RunID run_id("run-" + id);
    EXPECT_TRUE(s.StartRun(run_id, agenttest::kT1).ok());
    agent::Run r = *NewRun(run_id, s.id, s.project_id, "d", agenttest::kT1);
    if (status == kRunRunning) {
      EXPECT_TRUE(r.Start(agenttest::kT1).ok());
    }
    store_->PutSession(s);
    if (store_run) store_->PutRun(r);
  }
};

TEST_F(RecoveryTest, FinishesEveryInterruptedRunAsCancelled) {
  Build();
  Interrupted("a", kRunRunning);
  Interrupted("b", kRunRunning);
  Result<std::vector<agent::Run>> runs = coordinator_->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(runs.ok()) << runs.error().Message();
  ASSERT_EQ(runs->size(), 2u);
  for (const agent::Run& run : *runs) {
    SCOPED_TRACE(run.id.String());
    EXPECT_EQ(run.status, kRunCancelled);
    EXPECT_EQ(run.message, "Agent interrupted by server restart");
    Session s = *store_->StoredSession(run.session_id);
    EXPECT_TRUE(s.active_run_id.empty());
    EXPECT_EQ(s.last_run_status, kRunCancelled);
    EXPECT_EQ(s.last_message, "Agent interrupted by server restart");
  }
  EXPECT_EQ(store_->PendingTerminalEvents().size(), 2u);
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_EQ(RunToEnd(Request("a")).first.status, kRunSucceeded);
}

TEST_F(RecoveryTest, RefusesRunsThatDoNotMatchTheirSession) {
  struct Case {
    std::string name;
    RunStatus status;
    bool store_run;
    std::string error;
  };
  const Case cases[] = {
      {"queued run", kRunQueued, true,
       "invalid agent argument: interrupted run run-s does not match session s"},
      {"missing run", kRunRunning, false,
       "loading interrupted run run-s: agent resource not found: run run-s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.reset();
    store_ = std::make_shared<MemoryStateStore>();
    Build();
    Interrupted("s", c.status, c.store_run);
    EXPECT_EQ(coordinator_->RecoverInterruptedRuns(ctx_).error().Message(), c.error);
  }
}

TEST_F(RecoveryTest, AdoptsARunAnotherWriterFinished) {
  Build();
  Interrupted("a", kRunRunning);
  bool raced = false;
  store_->refuse = [&](std::string_view op) -> Error {
    if (op != "FinishRun" || std::exchange(raced, true)) return Error();
    Session s = *store_->StoredSession(SessionID("a"));
    agent::Run r = *store_->StoredRun(RunID("run-a"));
    EXPECT_TRUE(r.Succeed("done elsewhere", agenttest::kT2).ok());
    EXPECT_TRUE(s.FinishRun(r.id, kRunSucceeded, r.message, agenttest::kT2).ok());
    store_->PutRun(r);
    store_->PutSession(s);
    return ErrRevisionConflict();
  };
  Result<std::vector<agent::Run>> runs = coordinator_->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(runs.ok()) << runs.error().Message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].status, kRunSucceeded);
  EXPECT_EQ((*runs)[0].message, "done elsewhere");
}

// The rows change after the listing (a title stored, a checkpoint taken) before each of the
// first writes: the recovery reads them again and still cancels the run, unless they never
// stop changing.
TEST_F(RecoveryTest, ReloadsRowsThatChangedAfterTheListing) {
  struct Case {
    std::string name;
    int changed_writes;  // FinishRun calls preceded by a change
    bool session_changes, run_changes;
    std::string error;  // empty: recovered
  };
  const Case cases[] = {
      {"session titled once", 1, true, false, ""},
      {"run checkpointed once", 1, false, true, ""},
      {"both, four times", 4, true, true, ""},
      {"never settles", 1000, true, false,
       "persisting interrupted run run-a: agent state revision conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.reset();
    store_ = std::make_shared<MemoryStateStore>();
    Build();
    Interrupted("a", kRunRunning);
    int writes = 0;
    store_->refuse = [&](std::string_view op) -> Error {
      if (op != "FinishRun" || writes++ >= c.changed_writes) return Error();
      if (c.session_changes) {
        Session s = *store_->StoredSession(SessionID("a"));
        s.title = "Titled " + std::to_string(writes);
        ++s.revision;
        store_->PutSession(s);
      }
      if (c.run_changes) {
        agent::Run r = *store_->StoredRun(RunID("run-a"));
        ++r.revision;
        store_->PutRun(r);
      }
      return Error();
    };
    Result<std::vector<agent::Run>> runs = coordinator_->RecoverInterruptedRuns(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(runs.ok());
      EXPECT_THAT(runs.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_TRUE(Is(runs.error(), ErrRevisionConflict()));
      EXPECT_LE(writes, 10) << "the retries are bounded";
      EXPECT_EQ(store_->StoredRun(RunID("run-a"))->status, kRunRunning);
      continue;
    }
    ASSERT_TRUE(runs.ok()) << runs.error().Message();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].status, kRunCancelled);
    EXPECT_EQ((*runs)[0].message, "Agent interrupted by server restart");
    Session s = *store_->StoredSession(SessionID("a"));
    EXPECT_TRUE(s.active_run_id.empty());
    EXPECT_EQ(s.last_run_status, kRunCancelled);
    // What the other writer stored stays.
    if (c.session_changes) {
      EXPECT_EQ(s.title, "Titled " + std::to_string(c.changed_writes));
    }
    EXPECT_EQ(store_->StoredRun(RunID("run-a"))->status, kRunCancelled);
    EXPECT_EQ(store_->PendingTerminalEvents().size(), 1u);
    // The session takes its next run.
    EXPECT_EQ(RunToEnd(Request("a")).first.status, kRunSucceeded);
  }
}

TEST_F(RecoveryTest, WithoutStoreThereIsNothingToRecover) {
  Build(false);
  Result<std::vector<agent::Run>> runs = coordinator_->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(runs.ok());
  EXPECT_TRUE(runs->empty());
}

// Run leases of several instances as one table: who holds which run, and which have expired.
class TableLeases final : public RunLeases {
 public:
  explicit TableLeases(std::shared_ptr<std::map<std::string, std::string>> holders,
                       std::string owner)
      : holders_(std::move(holders)), owner_(std::move(owner)) {}
  Error Acquire(const Context&, const agent::Run& run) override {
    std::lock_guard lock(mu());
    (*holders_)[run.id.String()] = owner_;
    return Error();
  }
  void Release(const agent::Run& run) override {
    std::lock_guard lock(mu());
    auto it = holders_->find(run.id.String());
    if (it != holders_->end() && it->second == owner_) holders_->erase(it);
  }
  Result<bool> ClaimForRecovery(const Context&, const agent::Run& run) override {
    std::lock_guard lock(mu());
    auto it = holders_->find(run.id.String());
    if (it != holders_->end() && it->second != "expired") return false;
    (*holders_)[run.id.String()] = owner_;
    return true;
  }
  void OnLost(std::function<void(const RunID&)> handler) override {
    std::lock_guard lock(mu());
    lost_ = std::move(handler);
  }
  bool Held(const RunID& run) const {
    std::lock_guard lock(mu());
    return holders_->contains(run.String());
  }
  // As the leases' renewer does when it could not renew the run's lease in time.
  void Lose(const RunID& run) {
    std::function<void(const RunID&)> handler;
    {
      std::lock_guard lock(mu());
      handler = lost_;
    }
    if (handler) handler(run);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::shared_ptr<std::map<std::string, std::string>> holders_;
  std::string owner_;
  std::function<void(const RunID&)> lost_;
};

class SharedStoreTest : public RecoveryTest {
 protected:
  std::unique_ptr<Coordinator> Instance(const std::string& owner,
                                        std::shared_ptr<TableLeases> leases = nullptr) {
    if (!leases) leases = std::make_shared<TableLeases>(holders_, owner);
    return *NewCoordinator(root_, engine_, sink_,
                           {internal::WithClock(clock_), internal::WithRetryTimeSource(time_),
                            WithStateStore(store_), WithRunLeases(std::move(leases))});
  }
  std::shared_ptr<std::map<std::string, std::string>> holders_ =
      std::make_shared<std::map<std::string, std::string>>();
};

// A stored running run is recovered only once its holder's lease has expired, and then by
// exactly one instance; a run without a lease (its instance died before leases) is claimed.
TEST_F(SharedStoreTest, ARunIsRecoveredOnlyAfterItsLeaseExpiredAndOnlyOnce) {
  Interrupted("held", kRunRunning);
  Interrupted("unleased", kRunRunning);
  (*holders_)["run-held"] = "instance-a";
  std::unique_ptr<Coordinator> b = Instance("instance-b");
  std::unique_ptr<Coordinator> c = Instance("instance-c");

  Result<std::vector<agent::Run>> first = b->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].id.String(), "run-unleased");
  EXPECT_EQ(store_->StoredSession(SessionID("held"))->last_run_status, kRunRunning);

  (*holders_)["run-held"] = "expired";
  Result<std::vector<agent::Run>> by_c = c->RecoverInterruptedRuns(ctx_);
  Result<std::vector<agent::Run>> by_b = b->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(by_c.ok() && by_b.ok());
  ASSERT_EQ(by_c->size(), 1u);
  EXPECT_EQ((*by_c)[0].id.String(), "run-held");
  EXPECT_TRUE(by_b->empty());
  EXPECT_EQ(store_->StoredSession(SessionID("held"))->last_run_status, kRunCancelled);
  // The recovering instance gave its claim up again.
  EXPECT_TRUE(holders_->empty());
}

// A turn run by one instance does not leave the other with a stale session: its next turn
// on the same session is admitted, and its own live run is never recovered under it.
TEST_F(SharedStoreTest, ATurnOfAnotherInstanceLeavesNoStaleRevision) {
  std::unique_ptr<Coordinator> a = Instance("instance-a");
  std::unique_ptr<Coordinator> b = Instance("instance-b");
  ASSERT_TRUE(
      a->CreateSession(ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("chat-1")})
          .ok());
  ASSERT_TRUE(b->GetSession(ctx_, SessionID("chat-1")).ok());  // now held by b too

  Result<agent::Run> on_a = a->StartRun(ctx_, Request("chat-1", "run-a"));
  ASSERT_TRUE(on_a.ok()) << on_a.error().Message();
  EXPECT_EQ(a->WaitRun(ctx_, SessionID("chat-1"), RunID("run-a")).first.status, kRunSucceeded);

  Result<Session> seen = b->GetSession(ctx_, SessionID("chat-1"));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->last_run_id.String(), "run-a");
  Result<agent::Run> on_b = b->StartRun(ctx_, Request("chat-1", "run-b"));
  ASSERT_TRUE(on_b.ok()) << on_b.error().Message();
  EXPECT_EQ(b->WaitRun(ctx_, SessionID("chat-1"), RunID("run-b")).first.status, kRunSucceeded);
  EXPECT_EQ(store_->StoredSession(SessionID("chat-1"))->last_run_id.String(), "run-b");
  EXPECT_TRUE(holders_->empty());
}

// An instance that loses a run's lease stops the run and stores nothing more for it: no
// completion and no further event of its own. The run stays running in the store until
// one instance claims it and ends it, once, as interrupted.
TEST_F(SharedStoreTest, ARunWhoseLeaseIsLostStopsAndIsEndedOnceByTheTakeover) {
  auto leases = std::make_shared<TableLeases>(holders_, "instance-a");
  std::unique_ptr<Coordinator> a = Instance("instance-a", leases);
  std::unique_ptr<Coordinator> b = Instance("instance-b");
  ASSERT_TRUE(
      a->CreateSession(ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("chat-1")})
          .ok());
  agenttest::Gate started;
  engine_->SetScript(
      [&](const Context& ctx, RunRequest& request, EventSink& sink) -> Result<RunResult> {
        PLUVO_TRY(sink.Publish(
            ctx, Event{.kind = kEventMessageDelta,
                       .message = MessageEvent{
                           .role = "assistant", .phase = "final_answer", .delta = "before"}}));
        started.Open();
        ctx.Wait();
        // What an engine still reports as it stops is not stored.
        sink.Publish(ctx, Event{.kind = kEventMessageDelta,
                                .message = MessageEvent{.role = "assistant",
                                                        .phase = "final_answer",
                                                        .delta = "after"}})
            .Ignore();
        (void)request;
        return RunResult{.final_message = MessageEvent{
                             .role = "assistant", .phase = "final_answer", .content = "after"}};
      });
  Result<agent::Run> run = a->StartRun(ctx_, Request("chat-1", "run-a"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(started.Wait(ctx_));
  const std::vector<std::string> before = sink_->Kinds(RunID("run-a"));

  leases->Lose(RunID("run-a"));
  // Stopped, the run gives its lease up (the last thing its thread does with it): the first
  // instance to look ends it.
  ASSERT_TRUE(testsupport::Eventually([&] { return !leases->Held(RunID("run-a")); }));
  EXPECT_EQ(sink_->Kinds(RunID("run-a")), before);
  EXPECT_EQ(store_->StoredSession(SessionID("chat-1"))->active_run_id.String(), "run-a");
  Result<std::vector<agent::Run>> by_b = b->RecoverInterruptedRuns(ctx_);
  Result<std::vector<agent::Run>> by_a = a->RecoverInterruptedRuns(ctx_);
  ASSERT_TRUE(by_b.ok() && by_a.ok());
  ASSERT_EQ(by_b->size(), 1u);
  EXPECT_TRUE(by_a->empty());
  EXPECT_EQ(store_->StoredSession(SessionID("chat-1"))->last_run_status, kRunCancelled);
  EXPECT_EQ(store_->PendingTerminalEvents().size(), 1u);
  // The instance that lost it reads the ended run, and admits the session's next turn.
  Result<agent::Run> read = a->GetRun(ctx_, SessionID("chat-1"), RunID("run-a"));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->status, kRunCancelled);
  engine_->SetScript(nullptr);
  Result<agent::Run> next = a->StartRun(ctx_, Request("chat-1", "run-next"));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(a->WaitRun(ctx_, SessionID("chat-1"), RunID("run-next")).first.status, kRunSucceeded);
}

}  // namespace coordinator_test
}  // namespace pluvo::agent
