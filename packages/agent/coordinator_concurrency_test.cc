// The coordinator across threads: stops, shutdown, steering inputs and answers meeting a
// running engine. Driven by gates and the engine's own waits, never by sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/agent/coordinator.h"
#include "packages/agent/errors.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/agent/testing/memory_state_store.h"
#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace coordinator_concurrency_test {

using agenttest::Gate;
using agenttest::MemoryStateStore;
using agenttest::Prompt;
using agenttest::RecordingSink;
using agenttest::ScriptedEngine;
using ::testing::ElementsAre;
using testsupport::Eventually;

// Each test gets a coordinator with an in-memory store, a sink that keeps its events and an engine
// driven by a script. A test sets the script, starts a run, meets the script at gates and then
// checks the run, the events and the store. Scripts that capture gates and other locals by
// reference must have ended before the test body returns.
class CoordinatorThreadsTest : public ::testing::Test {
 protected:
  // The scope comes first because the coordinator is built under it. A fatal failure here makes
  // gtest skip the test body, so the tests can take coordinator_ and the session chat-1 as given.
  void SetUp() override {
    root_ = *kernel::NewScope(Context::Background(), "test");
    coordinator_ = *NewCoordinator(
        root_, engine_, sink_,
        {internal::WithClock(std::make_shared<agenttest::StepClock>()), WithStateStore(store_)});
    ASSERT_TRUE(coordinator_
                    ->CreateSession(
                        ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("chat-1")})
                    .ok());
  }
  // The coordinator is destroyed before the scope it was built under is closed.
  void TearDown() override {
    coordinator_.reset();
    root_.Close(Context::Background()).Ignore();
  }
  // gtest's fatal assertions need a void function, so a refused start is recorded as a non-fatal
  // failure and an empty Run is returned to the test.
  agent::Run Start(const std::string& run_id = "run-1") {
    Result<agent::Run> run = coordinator_->StartRun(ctx_, {.project_id = ProjectID("p1"),
                                                           .session_id = SessionID("chat-1"),
                                                           .run_id = RunID(run_id),
                                                           .prompt = Prompt()});
    EXPECT_TRUE(run.ok()) << run.error().Message();
    return run.ok() ? *run : agent::Run{};
  }
  // The context never ends, so this returns only when the run is over or cannot be found. The
  // script must be free to finish by then, or the test hangs.
  std::pair<agent::Run, Error> Wait(const std::string& run_id = "run-1") {
    return coordinator_->WaitRun(ctx_, SessionID("chat-1"), RunID(run_id));
  }
  bool SinkSaw(std::string_view kind) {
    for (const Event& e : sink_->Events()) {
      if (e.kind == kind) return true;
    }
    return false;
  }

  Context ctx_ = Context::Background();
  kernel::Scope root_;
  std::shared_ptr<MemoryStateStore> store_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::unique_ptr<Coordinator> coordinator_;
};

// The status and message of a stopped run come from the stop, while the error stays the one the
// engine returned. The script answers only after its context has ended, so the stop is what ends
// the run.
TEST_F(CoordinatorThreadsTest, UserStopEndsTheRunCancelledWithTheEnginesError) {
  engine_->SetScript([](const Context& ctx, RunRequest&, EventSink&) -> Result<RunResult> {
    ctx.Wait();
    return Error("engine interrupted");
  });
  agent::Run run = Start();
  PLUVO_ASSERT_OK(coordinator_->CancelRun(ctx_, run.session_id, run.id));
  auto [final, err] = Wait();
  EXPECT_EQ(final.status, kRunCancelled);
  EXPECT_EQ(final.message, "agent.run.stopped_by_user");
  EXPECT_EQ(err.Message(), "engine interrupted");
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.run.cancelled"));
  EXPECT_EQ(store_->StoredRun(run.id)->status, kRunCancelled);
  // A finished run is left alone.
  PLUVO_EXPECT_OK(coordinator_->CancelRun(ctx_, run.session_id, run.id));
  // The second CancelRun met a terminal run and returned before touching the stop flag or the
  // scope, so the message is unchanged.
  EXPECT_EQ(coordinator_->GetRun(ctx_, run.session_id, run.id)->message,
            "agent.run.stopped_by_user");
}

TEST_F(CoordinatorThreadsTest, CloseCancelsRunsCommitsThemAndRefusesNewOnes) {
  Gate release;
  engine_->SetScript([&](const Context& ctx, RunRequest&, EventSink&) -> Result<RunResult> {
    ctx.Wait();
    // Held after cancellation, so the close below cannot be over before its context is looked at.
    release.Wait(Context::Background());
    return RunResult{};
  });
  agent::Run run = Start();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // Close marks the coordinator as closing and hands the work to a thread before it looks at its
  // context. The caller therefore gets ErrCanceled, yet the shutdown has begun and goes on without
  // it.
  EXPECT_TRUE(Is(coordinator_->Close(ended), ErrCanceled()));
  // The run is still held by the release gate, so this start is refused while the close is under
  // way, not after it.
  Result<agent::Run> refused = coordinator_->StartRun(
      ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("chat-1"), .prompt = Prompt()});
  EXPECT_TRUE(refused.error().SameAs(ErrCoordinatorClosed()));
  release.Open();
  // A later Close starts nothing new. It waits for the shutdown begun above and returns that one's
  // result.
  PLUVO_EXPECT_OK(coordinator_->Close(ctx_));

  auto [final, err] = Wait();
  // The script returned an empty result without an error, but its context had ended first, so the
  // run counts as cancelled and not as succeeded.
  EXPECT_EQ(final.status, kRunCancelled);
  EXPECT_EQ(final.message, "Agent cancelled");
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_THAT(sink_->Kinds(run.id), ElementsAre("agent.run.started", "agent.run.cancelled"));
  // Lookups and lists still answer; changes are refused.
  EXPECT_TRUE(coordinator_->GetSession(ctx_, SessionID("chat-1")).ok());
  EXPECT_TRUE(coordinator_->ListSessions(ctx_, ProjectID("p1"), "").ok());
  EXPECT_TRUE(coordinator_->ListRunningSessions(ctx_).ok());
  // The run named in the SubmitRunInput call has already ended. Getting ErrCoordinatorClosed and
  // not ErrRunTerminal shows that closing is checked before the state of the run.
  const Error closed[] = {
      coordinator_->CreateSession(ctx_, {.project_id = ProjectID("p1")}).error(),
      coordinator_->SetSessionTitleIfEmpty(ctx_, SessionID("chat-1"), "t").error(),
      coordinator_->ArchiveSession(ctx_, ProjectID("p1"), SessionID("chat-1")).error(),
      coordinator_->RestoreSession(ctx_, ProjectID("p1"), SessionID("chat-1")).error(),
      coordinator_->DeleteSession(ctx_, ProjectID("p1"), SessionID("chat-1")),
      coordinator_->RecoverInterruptedRuns(ctx_).error(),
      coordinator_->SubmitRunInput(ctx_, SessionID("chat-1"), run.id, {.id = "i", .text = "t"})
          .second,
  };
  for (const Error& err : closed) EXPECT_TRUE(err.SameAs(ErrCoordinatorClosed())) << err.Message();
}

// CancelRun marks a run as stopped by the user only while the run's context is still live. Here
// the close ends that context first, so the later stop must not change the message.
TEST_F(CoordinatorThreadsTest, StopAfterCloseReachedTheRunIsNotTheUsers) {
  Gate ended;
  Gate release;
  engine_->SetScript([&](const Context& ctx, RunRequest&, EventSink&) -> Result<RunResult> {
    ctx.Wait();
    ended.Open();
    release.Wait(Context::Background());  // the run stays open after its context ended
    return RunResult{};
  });
  agent::Run run = Start();
  // Close returns only after the held run has finished, so it needs a thread of its own while the
  // test goes on to the stop.
  std::thread closer([&] { coordinator_->Close(ctx_).Ignore(); });
  // Without this wait the stop could arrive before the close had reached the run, and the run
  // would rightly be reported as stopped by the user.
  ASSERT_TRUE(ended.Wait(ctx_));
  PLUVO_EXPECT_OK(coordinator_->CancelRun(ctx_, run.session_id, run.id));
  release.Open();
  closer.join();
  EXPECT_EQ(Wait().first.message, "Agent cancelled");
}

TEST_F(CoordinatorThreadsTest, SteeringInputsAreClaimedThenConfirmed) {
  Gate read_inputs;
  std::vector<std::string> claimed;  // read once the run has ended
  std::vector<bool> begun;
  // Atomic because the test thread polls it while the script is still counting.
  std::atomic<int> taken = 0;
  engine_->SetScript([&](const Context& ctx, RunRequest& request, EventSink&) -> Result<RunResult> {
    if (!read_inputs.Wait(ctx)) return Result<RunResult>(RunResult{});
    for (;;) {
      Result<std::shared_ptr<RunInputDelivery>> next = request.inputs->Receive(ctx);
      // The loop has no other way out: the CancelRun near the end of the test ends the context,
      // Receive fails and the run finishes.
      if (!next.ok()) return Result<RunResult>(RunResult{});
      RunInputDelivery& d = **next;
      // A refusal without Begin leaves the input unattempted. SubmitRunInput then forgets its id,
      // which lets in-3 be sent again.
      if (d.input.text == "refuse") {
        d.Confirm(false, Error("not now"));
        ++taken;
        continue;
      }
      // False for in-1: its sender timed out and had already confirmed the delivery as failed, so
      // the engine learns here that nobody waits for it.
      begun.push_back(d.Begin());
      claimed.push_back(d.input.id);
      d.Confirm(true, Error());
      ++taken;
    }
  });
  agent::Run run = Start();
  auto submit = [&](const Context& ctx, std::string id, std::string text) {
    return coordinator_->SubmitRunInput(ctx, run.session_id, run.id,
                                        {.id = std::move(id), .text = std::move(text)});
  };
  // The first input waits for an engine that does not read yet; its sender gives up.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The engine is still held at read_inputs, so nothing can confirm the delivery and the 20 ms
  // always run out.
  auto [gave_up, gave_up_err] = submit(short_ctx, "in-1", "first");
  EXPECT_EQ(gave_up, RunInputResult{});
  EXPECT_TRUE(Is(gave_up_err, ErrDeadlineExceeded()));
  // It still fills the queue: a second one is refused rather than queued.
  auto [busy, busy_err] = submit(ctx_, "in-2", "second");
  // The refused input must not use up its id either: in-2 is accepted by the first case below.
  EXPECT_TRUE(busy_err.SameAs(ErrActiveRun())) << busy_err.Message();

  struct Case {
    std::string id;
    std::string text;
    RunInputResult result;
    std::string error;
  };
  read_inputs.Open();  // the engine now takes in-1, whose Begin answers false
  // Until in-1 has been taken the queue is full, and the first case would be refused with
  // ErrActiveRun.
  ASSERT_TRUE(Eventually([&] { return taken == 1; }));
  // The order matters, since later cases rely on ids used by earlier ones. in-2 was attempted, so
  // its id is kept and sending it again fails as a duplicate; in-3 was refused unattempted, so the
  // retry passes. The two in-4 texts, one blank and one a byte over the limit, fail before they
  // reach the queue.
  const Case cases[] = {
      {"in-2", "second", {true, true}, ""},
      {"in-2", "again", {}, "agent resource already exists"},
      {"in-3", "refuse", {}, "not now"},
      {"in-3", "retry of a refused one", {true, true}, ""},
      {"in-4", " \t", {}, "invalid agent argument: invalid run input"},
      {"in-4",
       std::string(kMaxRunInputTextBytes + 1, 'x'),
       {},
       "invalid agent argument: invalid run input"},
      {"", "no id", {}, "invalid agent argument: input id is empty"},
  };
  for (const Case& c : cases) {
    // The cut keeps the oversized text out of the failure output.
    SCOPED_TRACE(c.id + " " + c.text.substr(0, 20));
    auto [result, err] = submit(ctx_, c.id, c.text);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err.Message(), c.error);
  }
  PLUVO_ASSERT_OK(coordinator_->CancelRun(ctx_, run.session_id, run.id));
  Wait();
  // in-3 appears once because the script skips the refused delivery before it records anything.
  // in-1 appears although its sender had given up, and begun tells the two kinds apart.
  EXPECT_THAT(claimed, ElementsAre("in-1", "in-2", "in-3"));
  EXPECT_THAT(begun, ElementsAre(false, true, true));
  // The ended run is still known to the coordinator, so the answer is ErrRunTerminal and not a
  // missing run.
  auto [late, late_err] = submit(ctx_, "in-9", "late");
  EXPECT_TRUE(late_err.SameAs(ErrRunTerminal()));
}

// The engine must get the full values in each case. Redaction concerns only the copy published in
// the resolved event, and asking for confirmed delivery must not change what is published.
TEST_F(CoordinatorThreadsTest, AnswersReachTheEngineAndRedactedValuesStayOutOfEvents) {
  struct Case {
    std::string name;
    bool redact;
    bool confirm;
    std::string published_values;
  };
  const Case cases[] = {
      {"plain", false, false, R"({"a":1})"},
      {"redacted", true, false, ""},
      {"confirmed and redacted", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable refers into the array, so the pointer difference is the index of the case:
    // run-0, run-1, run-2. Each case needs its own id because the earlier runs are still known.
    const std::string run_id = "run-" + std::to_string(&c - cases);
    std::string received;
    Gate finish;  // holds the run open until the second answer was tried
    engine_->SetScript(
        [&](const Context& ctx, RunRequest& request, EventSink& sink) -> Result<RunResult> {
          InteractionRequest ask{.id = InteractionID("ask-1"),
                                 .kind = "form",
                                 .title = "Pick",
                                 .redact_values = c.redact,
                                 .confirm_delivery = c.confirm};
          PLUVO_TRY(sink.Publish(ctx, Event{.kind = kEventInteractionRequested,
                                            .interaction = InteractionEvent{.request = ask}}));
          PLUVO_ASSIGN_OR_RETURN(InteractionResponse answer, request.interactions->Receive(ctx));
          received = answer.values;
          answer.ConfirmDelivery(Error());
          finish.Wait(ctx);
          return Result<RunResult>(RunResult{});
        });
    agent::Run run = Start(run_id);
    // Two events mean that the run has started and the question is out. An answer sent earlier
    // might find no question to resolve.
    ASSERT_TRUE(Eventually([&] { return sink_->Kinds(run.id).size() == 2; }));
    const InteractionResponse answer{
        .interaction_id = InteractionID("ask-1"), .action_id = "ok", .values = R"({"a":1})"};
    PLUVO_EXPECT_OK(coordinator_->ResolveInteraction(ctx_, run.session_id, run.id, answer));
    // The run is still held by finish, so this refusal is about the question, which is already
    // answered. Once the run had ended, the answer would be ErrRunTerminal, as checked below.
    EXPECT_TRUE(
        Is(coordinator_->ResolveInteraction(ctx_, run.session_id, run.id, answer), ErrNotFound()));
    finish.Open();
    auto [final, err] = Wait(run_id);
    PLUVO_EXPECT_OK(err);
    // Safe to read here because the run, and with it the script's write, is over.
    EXPECT_EQ(received, R"({"a":1})");
    EXPECT_THAT(sink_->Kinds(run.id),
                ElementsAre("agent.run.started", "agent.interaction.requested",
                            "agent.interaction.resolved", "agent.run.succeeded"));
    // The sink gathers the events of all the cases, hence the filter on the run id.
    for (const Event& e : sink_->Events()) {
      if (e.run_id == run.id && e.kind == kEventInteractionResolved) {
        EXPECT_EQ(e.interaction->response->values, c.published_values);
      }
    }
    EXPECT_TRUE(coordinator_->ResolveInteraction(ctx_, run.session_id, run.id, answer)
                    .SameAs(ErrRunTerminal()));
  }
  EXPECT_EQ(coordinator_
                ->ResolveInteraction(ctx_, SessionID("chat-1"), RunID("run-x"),
                                     {.interaction_id = InteractionID("ask-1"), .action_id = "ok"})
                .Message(),
            "agent resource not found: run run-x");
}

TEST_F(CoordinatorThreadsTest, OneOfTwoConcurrentStartsIsAdmitted) {
  // Keeps the admitted run open until all the starters have returned. If it could finish earlier,
  // a later start might be admitted too and the count would be 2.
  Gate finish;
  engine_->SetScript([&](const Context& ctx, RunRequest&, EventSink&) -> Result<RunResult> {
    finish.Wait(ctx);
    return Result<RunResult>(RunResult{});
  });
  std::atomic<int> admitted = 0;
  std::atomic<int> busy = 0;
  // Stays -1 when no start was admitted. Otherwise it names the run to wait for, since which
  // thread wins is left to chance.
  std::atomic<int> admitted_index = -1;
  std::vector<std::thread> starters;
  // Four starts with different run ids meet in one session, so exactly one may pass and the other
  // three must see ErrActiveRun.
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&, i] {
      Result<agent::Run> run =
          coordinator_->StartRun(ctx_, {.project_id = ProjectID("p1"),
                                        .session_id = SessionID("chat-1"),
                                        .run_id = RunID("run-" + std::to_string(i)),
                                        .prompt = Prompt()});
      if (run.ok()) {
        ++admitted;
        admitted_index = i;
      }
      if (Is(run.error(), ErrActiveRun())) ++busy;
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(busy, 3);
  finish.Open();
  // The engine's script holds the gate by reference: the run must end before the gate does.
  ASSERT_GE(admitted_index, 0);
  PLUVO_EXPECT_OK(Wait("run-" + std::to_string(admitted_index.load())).second);
}

// A checkpoint waiting for the store holds up its own session's writes, not other sessions.
TEST_F(CoordinatorThreadsTest, SlowCheckpointStoreCallBlocksOnlyItsOwnSession) {
  for (const char* id : {"slow", "fast"}) {
    ASSERT_TRUE(coordinator_
                    ->CreateSession(ctx_, {.project_id = ProjectID("p1"),
                                           .session_id = SessionID(id),
                                           .engine_binding = agenttest::Binding()})
                    .ok());
  }
  Gate entered;
  Gate release;
  std::atomic<bool> blocked = false;
  // The exchange lets only the first checkpoint block. That one belongs to the slow session,
  // because the fast run is started only after entered has opened. The empty error at the end
  // refuses nothing.
  store_->refuse = [&](std::string_view op) {
    if (op == "CheckpointRun" && !blocked.exchange(true)) {
      entered.Open();
      release.Wait(Context::Background());
    }
    return Error();
  };
  Gate slow_finish;  // the slow run's completion would race the title write
  engine_->SetScript([&](const Context& ctx, RunRequest& request, EventSink&) -> Result<RunResult> {
    const bool is_slow = request.session_id == SessionID("slow");
    for (int i = 0; i < (is_slow ? 1 : 3); ++i) {
      PLUVO_TRY(request.control->Checkpoint(
          ctx, EngineCheckpoint{.binding = agenttest::Binding(), .turn_id = "t"}));
    }
    if (is_slow) slow_finish.Wait(ctx);
    return RunResult{};
  });
  auto start = [&](const char* session) {
    return *coordinator_->StartRun(
        ctx_,
        {.project_id = ProjectID("p1"), .session_id = SessionID(session), .prompt = Prompt()});
  };
  agent::Run slow = start("slow");
  // From here on the slow session is known to be inside the store call, so the title write and the
  // other session really meet a checkpoint in progress.
  ASSERT_TRUE(entered.Wait(ctx_));
  Result<std::pair<Session, bool>> titled = Error("not run");
  std::thread title(
      [&] { titled = coordinator_->SetSessionTitleIfEmpty(ctx_, SessionID("slow"), "Title"); });
  // A std::thread cannot be joined with a time limit, so this signal is what the test waits on.
  OneShot fast_done;
  std::pair<agent::Run, Error> fast;
  std::thread other([&] {
    agent::Run run = start("fast");
    fast = coordinator_->WaitRun(ctx_, run.session_id, run.id);
    fast_done.Fire();
  });
  auto [deadline, cancel] = WithTimeout(Context::Background(), testsupport::kEventuallyTimeout);
  // Not a fatal assertion: returning here would skip release and destroy joinable threads, which
  // terminates the whole test program.
  EXPECT_TRUE(fast_done.WaitOrEnd(deadline)) << "another session waited for the slow store call";
  release.Open();
  other.join();
  title.join();
  slow_finish.Open();
  PLUVO_EXPECT_OK(fast.second);
  EXPECT_EQ(fast.first.revision, 2u + 3u + 1u);  // start, three checkpoints, finish
  ASSERT_TRUE(titled.ok()) << titled.error().Message();
  EXPECT_TRUE(titled->second);
  auto [slow_run, slow_err] = coordinator_->WaitRun(ctx_, slow.session_id, slow.id);
  PLUVO_EXPECT_OK(slow_err);
  EXPECT_TRUE(slow_run.execution.has_value());
  Session session = *coordinator_->GetSession(ctx_, SessionID("slow"));
  EXPECT_EQ(session.title, "Title");
  // Memory and store agree on the session, so neither the title nor the checkpoint overwrote the
  // other.
  EXPECT_EQ(store_->StoredSession(SessionID("slow")), session);
}

// Only the waiting ends with the context. The run itself goes on, which is why GetRun still finds
// it running.
TEST_F(CoordinatorThreadsTest, WaitRunGivesUpWhenItsContextEnds) {
  engine_->SetScript(agenttest::UntilCancelled);
  agent::Run run = Start();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto [none, err] = coordinator_->WaitRun(ended, run.session_id, run.id);
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_EQ(coordinator_->GetRun(ctx_, run.session_id, run.id)->status, kRunRunning);
}

}  // namespace coordinator_concurrency_test
}  // namespace pluvo::agent
