/*
 * Drives a projector with hand-built coordinator events and checks what comes out of its three
 * callbacks and its query methods. The fixture records live events, events handed to the
 * dispatcher and ended runs in separate lists, so a test can tell which way an event went. Reading
 * the live list also empties it, so each expectation covers just the events published since the
 * last read. Where a result depends on a run's plan, the test registers that plan first, because
 * the projector and the fixture share one registry. Repeated publishes matter too: the projector
 * remembers shown messages and waiting requests between calls.
 */
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp {
namespace {

namespace ag = pluvo::agent;
using agentcontracts::AgentEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a fresh fixture for each test, so run and item ids such as "r1" and "m1" can
// be used again without meeting the registry or the remembered messages of an earlier test.
class ProjectorTest : public ::testing::Test {
 protected:
  // Projector() runs here before the mutex and the recording lists below are constructed. That
  // works because the callbacks capture only this and touch those members when an event is
  // published, not while the projector is built.
  ProjectorTest()
      : plans_(std::make_shared<engine::CoordinatorRunPlanRegistry>()), projector_(Projector()) {}

  // A projector recording what it publishes and which runs end, applying proposals with
  // documents when given.
  std::shared_ptr<CoordinatorEventProjector> Projector(
      std::shared_ptr<AgentDocumentProposalApplier> documents = nullptr) {
    // The first callback reads through projector_, not through the object being built, so a
    // projector made here has to be stored in projector_ before it publishes. Otherwise the
    // re-entrant reads would try another projector's lock and prove nothing. If the publishing
    // projector did hold its own std::mutex, these reads would lock it twice on one thread, which
    // typically hangs the test instead of failing it.
    return std::make_shared<CoordinatorEventProjector>(
        [this](AgentEvent e) {
          // Readers of the projector run while it publishes: its lock is not held here.
          (void)projector_->PendingPermissions(e.session_id);
          (void)projector_->ContextCompacting("global", e.session_id, e.run_id);
          // Taken after the re-entrant reads, so the fixture's lock is not held while the
          // projector's own is acquired.
          std::lock_guard lock(mu_);
          live_.push_back(std::move(e));
        },
        [this](const AgentEvent& e) {
          // The event is recorded before the answer is given, so checked_ also holds events the
          // dispatcher refused.
          std::lock_guard lock(mu_);
          checked_.push_back(e);
          return checked_error_;
        },
        plans_, std::move(documents),
        [this](const AgentRunTerminalEvent& t) {
          // An empty project id leaves two slashes side by side: session s1, run r1 and status
          // completed give "s1//r1/completed".
          std::lock_guard lock(mu_);
          ended_.push_back(t.session_id + "/" + t.project_id + "/" + t.run_id + "/" + t.status);
        });
  }

  // The sequence is static and runs on across the tests of one process, so ids stay unique but
  // their numbers depend on which tests ran before. Expectations therefore compare with the
  // event's own id, or with a prefix or suffix, and not with a literal "event-7". The fixed time
  // is 2024-05-01T08:00:00Z, which reappears in the expected JSON.
  static ag::Event Base(std::string_view kind, std::string run = "r1", std::string session = "s1") {
    static uint64_t sequence = 0;
    // Braced initializers are evaluated from left to right, so the increment in the id happens
    // before sequence is read, and "event-7" carries sequence 7.
    return ag::Event{.id = ag::EventID("event-" + std::to_string(++sequence)),
                     .sequence = sequence,
                     .project_id = ag::ProjectID("global"),
                     .session_id = ag::SessionID(session),
                     .run_id = ag::RunID(run),
                     .kind = ag::EventKind(kind),
                     .created_at = Time::FromUnix(1714550400)};
  }
  // The item id goes in untouched, blanks included, since trimming it is the projector's work and
  // is tested with ids such as " m1 ". The text counts as complete until a test sets cut_short.
  static ag::Event Completed(std::string item, std::string phase, std::string content,
                             std::string run = "r1") {
    ag::Event e = Base(ag::kEventMessageCompleted, run);
    e.message = ag::MessageEvent{.item_id = std::move(item),
                                 .role = ag::MessageRole("assistant"),
                                 .phase = ag::MessagePhase(std::move(phase)),
                                 .content = std::move(content)};
    return e;
  }
  // Kind and status are separate arguments, and nothing here checks that they agree; the caller
  // passes a matching pair.
  static ag::Event Lifecycle(std::string_view kind, std::string_view status, std::string message,
                             std::string run = "r1") {
    ag::Event e = Base(kind, run);
    e.lifecycle =
        ag::LifecycleEvent{.status = ag::RunStatus(status), .message = std::move(message)};
    return e;
  }
  // Request, response and closure are alternatives inside one interaction event; each helper or
  // test fills just the one that fits the event kind.
  static ag::Event Interaction(ag::InteractionRequest request, std::string session = "s1") {
    ag::Event e = Base(ag::kEventInteractionRequested, "r1", std::move(session));
    e.interaction = ag::InteractionEvent{.request = std::move(request)};
    return e;
  }
  // Belongs to run r1 of session s1, as Interaction does by default, so a response matches a
  // request by using the same id.
  static ag::Event Response(std::string id, std::string action, bool cancelled) {
    ag::Event e = Base(ag::kEventInteractionResolved);
    e.interaction = ag::InteractionEvent{
        .response = ag::InteractionResponse{.interaction_id = ag::InteractionID(id),
                                            .action_id = std::move(action),
                                            .cancelled = cancelled}};
    return e;
  }
  // Session and run id are overwritten after the request is moved in, so callers name only the
  // fields their test is about. The display prompt differs from the request's prompt, which lets a
  // test see which of the two was used.
  void Register(std::string run, agentcontracts::AgentRunRequest request = {}) {
    engine::CoordinatorRunPlan plan;
    plan.request = std::move(request);
    plan.request.session_id = "s1";
    plan.request.run_id = std::move(run);
    plan.display_prompt = "写一个开场";
    PLUVO_ASSERT_OK(plans_->Register(plan));
  }
  // std::exchange hands over the recorded events and leaves the list empty. Tests also call it
  // just to throw away the events of their setup before the step they check.
  std::vector<AgentEvent> Live() {
    std::lock_guard lock(mu_);
    return std::exchange(live_, {});
  }
  // Drains the list through Live(), so the other fields of these events are gone afterwards.
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    for (const AgentEvent& e : Live()) types.push_back(e.type);
    return types;
  }

  // Has to stay above projector_: members are initialized in declaration order, and building the
  // projector passes this pointer on.
  std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans_;
  std::shared_ptr<CoordinatorEventProjector> projector_;
  // Guards the recording lists inside the callbacks. Tests read checked_ and ended_ without it,
  // which relies on Publish having made its callbacks before it returns.
  std::mutex mu_;
  // Unlike live_, checked_ is not drained between steps, so a loop looks at its last element.
  std::vector<AgentEvent> live_, checked_;
  std::vector<std::string> ended_;
  // The dispatcher's answer to each terminal event. Left at its default it counts as success.
  Error checked_error_;
};

// The cases pin how the shown message is chosen. Success replaces "done" with a fixed text; a
// failure keeps "model down" but falls back to a fixed text when its message is blank. A
// cancellation carrying "agent.run.stopped_by_user" gets stop reason "user", while one caused by a
// restart gets a different text and no stop reason.
TEST_F(ProjectorTest, RunEndsGoToTheDispatcherAndSettleTheRun) {
  struct Case {
    ag::Event event;
    std::string type, message, stop_reason, status;
  } cases[] = {
      {Lifecycle(ag::kEventRunSucceeded, ag::kRunSucceeded, "done", "a"), "agent.run.completed",
       "Agent 运行已完成。", "", "completed"},
      {Lifecycle(ag::kEventRunFailed, ag::kRunFailed, "model down", "b"), "agent.run.failed",
       "model down", "", "failed"},
      {Lifecycle(ag::kEventRunFailed, ag::kRunFailed, "  ", "c"), "agent.run.failed",
       "Agent 运行失败。", "", "failed"},
      {Lifecycle(ag::kEventRunCancelled, ag::kRunCancelled, "agent.run.stopped_by_user", "d"),
       "agent.run.cancelled", "已停止。", "user", "cancelled"},
      {Lifecycle(ag::kEventRunCancelled, ag::kRunCancelled, "Agent interrupted by server restart",
                 "e"),
       "agent.run.cancelled", "Agent 运行已中断。", "", "cancelled"},
  };
  // Each case has its own run, a to e, so state left by one cannot satisfy or spoil the checks of
  // the next.
  for (Case& c : cases) {
    const std::string run = c.event.run_id.String();
    // Registered so that the failing Load at the end of the round shows a plan that was removed,
    // not one that was never there.
    Register(run);
    ag::Event activity = Base(ag::kEventModelActivity, run);
    activity.model_activity = ag::ModelActivity{.request_id = "request-1",
                                                .phase = "waiting",
                                                .active = true,
                                                .observed_at = "2026-12-28T08:00:00Z",
                                                .observation = "rpc"};
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), activity));
    ag::Event compaction = Base(ag::kEventContextCompaction, run);
    compaction.context_compaction = ag::ContextCompactionEvent{.active = true};
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), compaction));
    // Both states are confirmed as present first; without that, the false results after the run's
    // end would also pass if nothing had ever been stored.
    EXPECT_TRUE(projector_->ModelActivity("global", "s1", run)) << run;
    EXPECT_TRUE(projector_->ContextCompacting("global", "s1", run)) << run;
    (void)Live();

    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), c.event));
    EXPECT_THAT(Live(), IsEmpty()) << "terminal events are the dispatcher's";
    // Must be a fatal check, because back() on an empty vector is undefined.
    ASSERT_FALSE(checked_.empty());
    const AgentEvent got = checked_.back();
    EXPECT_EQ(got.type, c.type) << run;
    EXPECT_EQ(got.message, c.message) << run;
    EXPECT_EQ(got.stop_reason, c.stop_reason) << run;
    // The coordinator's "global" project becomes an empty id on the outgoing event, while the
    // projector's readers are still asked with "global".
    EXPECT_EQ(got.project_id, "") << run;
    EXPECT_EQ(ended_.back(), "s1//" + run + "/" + c.status);
    EXPECT_FALSE(projector_->ModelActivity("global", "s1", run)) << run;
    EXPECT_FALSE(projector_->ContextCompacting("global", "s1", run)) << run;
    EXPECT_FALSE(plans_->Load(run).ok()) << "the plan goes after the terminal event";
  }
}

// When the dispatcher refuses a terminal event, Publish returns that error and the end is not
// settled: the plan can still be loaded and the record of shown messages stays. Only a successful
// hand-over drops the plan.
TEST_F(ProjectorTest, AFailedHandOverKeepsThePlanAndTheRunsMessages) {
  Register("r1");
  checked_error_ = Error("outbox down");
  // Succeeds although the dispatcher is failing, because a completed message takes the live path.
  // It also leaves m1 on record for the last check.
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), Completed("m1", "final_answer", "a")));
  EXPECT_EQ(
      projector_
          ->Publish(Context::Background(), Lifecycle(ag::kEventRunSucceeded, ag::kRunSucceeded, ""))
          .Message(),
      "outbox down");
  EXPECT_THAT(ended_, ElementsAre("s1//r1/completed")) << "the handler runs whatever happened";
  EXPECT_TRUE(plans_->Load("r1").ok());
  (void)Live();
  // This is a new event with a new event id but the same run, item and phase, so its silence comes
  // from the remembered message and not from a repeated event id.
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), Completed("m1", "final_answer", "a")));
  EXPECT_THAT(Live(), IsEmpty()) << "still known as shown";
}

// The key is run, trimmed item id and phase. Of six events five are shown: " m1 " trims to "m1"
// and is dropped, while another phase or another run makes a new key. A blank item id identifies
// nothing, so both messages without one appear.
TEST_F(ProjectorTest, CompletedMessagesAreShownOncePerRunItemAndPhase) {
  const ag::Event events[] = {
      Completed("m1", "final_answer", "答案"),   Completed(" m1 ", "final_answer", "答案"),
      Completed("m1", "commentary", "旁白"),     Completed("m1", "final_answer", "答案", "r2"),
      Completed("  ", "final_answer", "无编号"), Completed("", "final_answer", "无编号"),
  };
  for (const ag::Event& e : events) PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), e));
  std::vector<std::string> shown;
  for (const AgentEvent& e : Live()) shown.push_back(e.run_id + ":" + e.content + ":" + e.phase);
  EXPECT_THAT(shown,
              ElementsAre("r1:答案:final_answer", "r1:旁白:commentary", "r2:答案:final_answer",
                          "r1:无编号:final_answer", "r1:无编号:final_answer"));
}

// What cut a completed text short shows as the status of its metadata, never as a stop
// reason, which belongs to a stopped run's end alone; a text that ran to its end has neither.
TEST_F(ProjectorTest, ATextCutShortSaysSoInItsMetadataAndHasNoStopReason) {
  struct Case {
    std::string cut_short, phase, metadata;
  } cases[] = {{"", "final_answer", ""},
               {"cancelled", "commentary", R"({"status":"cancelled"})"},
               {"interrupted", "commentary", R"({"status":"interrupted"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_short);
    // The ids become "m-", "m-cancelled" and "m-interrupted". With one shared id, the second
    // commentary would be dropped as already shown.
    ag::Event e = Completed("m-" + c.cut_short, c.phase, "正在写开场");
    e.message->cut_short = c.cut_short;
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), e));
    const std::vector<AgentEvent> got = Live();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "agent.message.completed");
    EXPECT_EQ(got[0].content, "正在写开场");
    EXPECT_EQ(got[0].stop_reason, "");
    // Absent metadata is read as an empty string here, so the uncut case checks that there is
    // none. The others compare the whole JSON text, so an extra field would fail as well.
    EXPECT_EQ(got[0].metadata ? got[0].metadata->text() : "", c.metadata);
  }
}

// Stands in for the document service: it notes run, document id and prompt, then returns err. A
// call is noted even when it is made to fail, so a test can tell a failed apply from one that
// never happened.
class RecordingApplier : public AgentDocumentProposalApplier {
 public:
  Error Apply(const Context&, const agentcontracts::AgentDocumentProposal& proposal,
              std::string_view, std::string_view run_id, const agentevents::AgentEventBus&,
              const agentcontracts::AgentMessageRequest& request) override {
    applied.push_back(std::string(run_id) + ":" + proposal.document_id + ":" + request.prompt);
    return err;
  }
  std::vector<std::string> applied;
  Error err;
};

// The answer wraps its JSON in prose and names document "x". Run r1 has target d1, so the applier
// gets "d1"; r3 has no target and gets an empty id, not "x". Run r2 has an owner account, so
// nothing is applied, yet the message inside the JSON is still shown in place of the raw answer.
TEST_F(ProjectorTest, AFinalAnswerProposalIsAppliedForDesktopRunsAndItsTextShown) {
  auto applier = std::make_shared<RecordingApplier>();
  // Assigned to projector_ itself, so the re-entrant reads in the publish callback reach the
  // projector under test. It shares the registry the plans below go into.
  projector_ = Projector(applier);
  const std::string answer =
      R"(前言 {"message":"已改好","proposedDocument":{"documentId":"x","content":"新"}})";
  Register("r1", {.prompt = "改一下",
                  .target = agentcontracts::AgentDocumentTarget{.document_id = "d1"}});
  Register("r2", {.owner_account_id = "acc",
                  .prompt = "改一下",
                  .target = agentcontracts::AgentDocumentTarget{.document_id = "d1"}});
  Register("r3", {.prompt = "改一下"});
  PLUVO_ASSERT_OK(
      projector_->Publish(Context::Background(), Completed("m", "final_answer", answer, "r1")));
  PLUVO_ASSERT_OK(
      projector_->Publish(Context::Background(), Completed("m", "final_answer", answer, "r2")));
  // Set after r1 and r2 are done, so only r3 meets the failure; its error must come back from
  // Publish unchanged.
  applier->err = Error("document gone");
  EXPECT_EQ(projector_->Publish(Context::Background(), Completed("m", "final_answer", answer, "r3"))
                .Message(),
            "document gone");
  EXPECT_THAT(applier->applied, ElementsAre("r1:d1:改一下", "r3::改一下"));
  std::vector<std::string> shown;
  for (const AgentEvent& e : Live()) shown.push_back(e.run_id + ":" + e.content);
  EXPECT_THAT(shown, ElementsAre("r1:已改好", "r2:已改好")) << "no message after a failed apply";
}

// A start with a plan becomes three events and one without a plan becomes one, hence four. The
// user message takes its id from the plan's message id, "msg-1" giving "agent-user-msg-1", and its
// text from the display prompt.
TEST_F(ProjectorTest, RunStartEmitsTheAcceptedPairFromThePlan) {
  Register("r1", {.message_id = "msg-1"});
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(),
                                      Lifecycle(ag::kEventRunStarted, ag::kRunRunning, "")));
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(),
                                      Lifecycle(ag::kEventRunStarted, ag::kRunRunning, "", "r9")));
  std::vector<std::string> shown;
  for (const AgentEvent& e : Live()) shown.push_back(e.type + "|" + e.id + "|" + e.message);
  // Fatal, since the lines below index into the list.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_THAT(shown[0], ::testing::EndsWith("-accepted|本地 Agent 运行时已接收消息。"));
  EXPECT_EQ(shown[1], "agent.user.message|agent-user-msg-1|写一个开场");
  EXPECT_THAT(shown[2], ::testing::StartsWith("agent.run.started|"));
  EXPECT_THAT(shown[3], ::testing::EndsWith("|Agent 运行已开始。")) << "no plan: no pair";
}

// Without a plan a start shows only itself, and still ends the run's compaction: neither a
// projector without registry, nor another run's plan in the session, nor the plan of a run
// that already ended makes the pair, and a plan looked at is not used up.
TEST_F(ProjectorTest, ARunStartWithoutAPlanShowsOnlyTheStart) {
  std::vector<AgentEvent> bare_live;
  // Has no registry at all and writes to its own list, so its events do not mix with those of the
  // fixture's projector.
  CoordinatorEventProjector bare([&](AgentEvent e) { bare_live.push_back(std::move(e)); }, nullptr,
                                 nullptr);
  Register("r1", {.message_id = "msg-1"});
  Register("ended");
  // Ending the run successfully is what removes its plan, which makes "ended" differ from r9, a
  // run that never had one.
  PLUVO_ASSERT_OK(projector_->Publish(
      Context::Background(), Lifecycle(ag::kEventRunSucceeded, ag::kRunSucceeded, "", "ended")));
  struct Case {
    CoordinatorEventProjector* projector;
    std::string run;
  } cases[] = {{&bare, "r1"}, {projector_.get(), "r9"}, {projector_.get(), "ended"}};
  for (const Case& c : cases) {
    ag::Event compaction = Base(ag::kEventContextCompaction, c.run);
    compaction.context_compaction = ag::ContextCompactionEvent{.active = true};
    PLUVO_ASSERT_OK(c.projector->Publish(Context::Background(), compaction));
    ASSERT_TRUE(c.projector->ContextCompacting("global", "s1", c.run));
    (void)Live();
    // Both lists are emptied after the compaction event, so the single event expected below can
    // only be the start.
    bare_live.clear();

    // Kept in a variable because its generated id is compared with the id of the published event.
    const ag::Event start = Lifecycle(ag::kEventRunStarted, ag::kRunRunning, "", c.run);
    PLUVO_ASSERT_OK(c.projector->Publish(Context::Background(), start)) << c.run;
    std::vector<AgentEvent> got = c.projector == &bare ? bare_live : Live();
    ASSERT_EQ(got.size(), 1u) << c.run;
    EXPECT_EQ(got[0].type, "agent.run.started") << c.run;
    EXPECT_EQ(got[0].id, start.id.String()) << c.run;
    EXPECT_EQ(got[0].message, "Agent 运行已开始。") << c.run;
    EXPECT_EQ(got[0].run_id, c.run);
    EXPECT_FALSE(got[0].metadata) << c.run;
    EXPECT_FALSE(c.projector->ContextCompacting("global", "s1", c.run)) << c.run;
  }
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(),
                                      Lifecycle(ag::kEventRunStarted, ag::kRunRunning, "", "r1")));
  std::vector<std::string> types = Types();
  EXPECT_THAT(types,
              ElementsAre("agent.message.accepted", "agent.user.message", "agent.run.started"))
      << "r1's plan is still there for r1";
}

// The tool names pin how a kind is picked. "bash" is "execute", but "run_bash_script" is "other",
// so the word inside a longer name is not enough. "write_file" is "edit", yet "read_write" is
// "read": reading wins when both words occur.
TEST_F(ProjectorTest, ToolsDiagnosticsAndModelActivities) {
  struct ToolCase {
    std::string name, kind;
  } tools[] = {{"list_documents", "read"}, {"bash", "execute"},    {"run_bash_script", "other"},
               {"write_file", "edit"},     {"read_write", "read"}, {"remove_item", "delete"},
               {"terminal", "execute"}};
  for (const ToolCase& c : tools) {
    ag::Event e = Base(ag::kEventToolStarted);
    // Reused for every tool. Each start still yields one event, so tool events are not dropped for
    // a repeated call id the way completed messages are.
    e.tool = ag::ToolEvent{.call_id = " c1 ", .name = c.name, .status = ag::ToolStatus("running")};
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), e));
    std::vector<AgentEvent> got = Live();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].runtime->tool_kind, c.kind) << c.name;
    EXPECT_EQ(got[0].runtime->status, "in_progress");
    EXPECT_EQ(got[0].runtime->tool_call_id, "c1");
  }
  // The limit counts characters, not bytes. The sample character takes three bytes in UTF-8, so
  // 2000 of them (6000 bytes) pass whole, and 2001 are cut to the first 6000 bytes plus an
  // ellipsis.
  for (size_t n : {2000u, 2001u}) {
    ag::Event e = Base(ag::kEventDiagnostic);
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "字";
    e.diagnostic =
        ag::DiagnosticEvent{.severity = ag::DiagnosticSeverity("warning"), .message = text};
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), e));
    std::vector<AgentEvent> got = Live();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "Pi：" + (n == 2000 ? text : text.substr(0, 2000 * 3) + "…"));
  }
  // Activity without the transition flag is stored for readers but not published. Setting the flag
  // on the same event publishes it, with attempt 2 and limit 3 filled into the text.
  ag::Event quiet = Base(ag::kEventModelActivity);
  quiet.model_activity = ag::ModelActivity{.request_id = "request-1",
                                           .phase = "retry_waiting",
                                           .observed_at = "2026-12-28T08:00:00Z",
                                           .observation = "rpc",
                                           .attempt = 2,
                                           .max_attempts = 3};
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), quiet));
  EXPECT_THAT(Live(), IsEmpty());
  EXPECT_EQ(projector_->ModelActivity("global", "s1", "r1")->attempt, 2);
  quiet.model_activity->transition = true;
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), quiet));
  std::vector<AgentEvent> got = Live();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "模型请求失败，正在进行第 2 次重试（最多 3 次）。");
}

// Carries no actions, and that is what makes it a permission card; the same request with actions
// is shown as an interaction card. Labels bring the tool's item id and the option names.
ag::InteractionRequest Approval(std::map<std::string, std::string> labels = {}) {
  return ag::InteractionRequest{.id = ag::InteractionID("perm-1"),
                                .kind = ag::InteractionKind("approval"),
                                .title = "运行命令",
                                .labels = std::move(labels)};
}

TEST_F(ProjectorTest, AnApprovalBecomesAPermissionCardAndIsDecidedOnce) {
  // Labels are trimmed before use: " tool-7 " becomes "tool-7" and the allow_once name loses its
  // blanks. The deny label is blank, so its default name is used, as for the two options with no
  // label.
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(),
                                      Interaction(Approval({{"item_id", " tool-7 "},
                                                            {"action.allow_once", "  就这一次  "},
                                                            {"action.deny", "   "}}))));
  std::vector<AgentEvent> got = Live();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "agent.runtime");
  EXPECT_EQ(got[0].message, "权限请求：运行命令");
  EXPECT_EQ(got[1].type, "agent.ui");
  EXPECT_EQ(got[1].message, "需要确认工具权限");
  EXPECT_EQ(got[1].card->text(),
            R"({"version":1,"kind":"permission","permission":{"requestId":"perm-1","toolCall":)"
            R"({"id":"tool-7","title":"运行命令","kind":"other","status":"pending"},"options":[)"
            R"({"optionId":"allow_once","kind":"allow_once","name":"就这一次"},)"
            R"({"optionId":"allow_session","kind":"allow_always","name":"本会话始终允许"},)"
            R"({"optionId":"deny","kind":"reject_once","name":"拒绝"},)"
            R"({"optionId":"cancel","kind":"reject_once","name":"取消本轮"}],)"
            R"("createdAt":"2024-05-01T08:00:00Z"}})");
  // PendingPermissions trims the session id and PendingInteractionIDs does not, so the same padded
  // id finds the request here and nothing two lines on.
  ASSERT_EQ(projector_->PendingPermissions("  s1  ").size(), 1u);
  EXPECT_THAT(projector_->PendingInteractionIDs("s1"), ElementsAre("perm-1"));
  EXPECT_THAT(projector_->PendingInteractionIDs(" s1 "), IsEmpty());

  // "allow_always" is refused because it is the kind of an option whose id is "allow_session";
  // decisions go by id. A cancelled decision skips the option check, so "anything" passes. The
  // last two both succeed because asking for the target does not use up the request.
  struct Decision {
    std::string session, request, option;
    bool cancelled;
    std::string error;
  } decisions[] = {
      {" ", "perm-1", "allow_once", false,
       "resolving Agent permission: session and request ids are required"},
      {"s1", "other", "allow_once", false, "permission request not found"},
      {"s1", "perm-1", "allow_always", false, "permission option not found"},
      {"s1", "perm-1", "anything", true, ""},
      {" s1 ", " perm-1 ", " allow_session ", false, ""},
  };
  for (const Decision& d : decisions) {
    auto target = projector_->PermissionTarget(d.session, d.request, d.option, d.cancelled);
    if (d.error.empty()) {
      PLUVO_ASSERT_OK(target);
      EXPECT_EQ(target->project_id + "/" + target->session_id + "/" + target->run_id,
                "global/s1/r1");
    } else {
      EXPECT_EQ(target.error().Message(), d.error);
    }
  }
  // The coordinator's resolution, not the decision above, removes the waiting entry. The label in
  // the result comes from the stored option, since the response itself carries only an action id.
  PLUVO_ASSERT_OK(
      projector_->Publish(Context::Background(), Response("perm-1", "allow_session", false)));
  got = Live();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].runtime->kind, "interactionResolved");
  EXPECT_EQ(got[0].runtime->resolution->text(),
            R"({"interactionId":"perm-1","status":"submitted","actionId":"allow_session",)"
            R"("actionLabel":"本会话始终允许","resolvedAt":"2024-05-01T08:00:00Z"})");
  EXPECT_EQ(got[1].runtime->kind, "permissionResolved");
  EXPECT_EQ(got[1].message, "权限请求已处理：perm-1");
  PLUVO_ASSERT_OK(
      projector_->Publish(Context::Background(), Response("perm-1", "allow_session", false)));
  EXPECT_THAT(Live(), IsEmpty()) << "a second response emits nothing";
  EXPECT_THAT(projector_->PendingPermissions("s1"), IsEmpty());
}

TEST_F(ProjectorTest, PendingPermissionsComeInTheOrderTheyWereAsked) {
  // As text "08:00:00.5Z" sorts before "08:00:00Z"; the later request must still come last.
  const std::pair<const char*, int64_t> asked[] = {{"perm-late", 1714550400500},
                                                   {"perm-early", 1714550400000}};
  // The later request is published first, so a list in order of arrival would fail.
  for (const auto& [id, ms] : asked) {
    ag::Event e = Interaction(ag::InteractionRequest{
        .id = ag::InteractionID(id), .kind = ag::InteractionKind("approval"), .title = "运行命令"});
    // Replaces the time from Base, which is the same for every event and would leave the two
    // requests without an order.
    e.created_at = Time::FromUnixMilli(ms);
    PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), e));
  }
  std::vector<std::string> ids;
  for (const auto& p : projector_->PendingPermissions("s1")) ids.push_back(p.request_id);
  EXPECT_THAT(ids, ElementsAre("perm-early", "perm-late"));
}

// Actions decide the form: ask-1 has some and gets a card even though its kind is approval, while
// ask-2 has none and becomes a plain notice showing its prompt. Both wait for the user, so both
// ids are listed as pending.
TEST_F(ProjectorTest, InteractionsWithActionsAreCardsAndOthersNotices) {
  ag::InteractionRequest native = Approval();
  native.id = ag::InteractionID("ask-1");
  native.actions = {{.id = "allow_once", .label = "好"}, {.id = "later", .label = "稍后"}};
  // Given as text but expected in the card as a nested JSON object, not as a quoted string.
  native.input_schema = R"({"type":"object"})";
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), Interaction(native)));
  ag::InteractionRequest custom{
      .id = ag::InteractionID("ask-2"), .kind = ag::InteractionKind("custom"), .prompt = "请说明"};
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), Interaction(custom)));
  std::vector<AgentEvent> got = Live();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "agent.ui");
  EXPECT_THAT(got[0].card->text(), ::testing::HasSubstr(R"("kind":"interaction")"));
  EXPECT_THAT(got[0].card->text(), ::testing::HasSubstr(R"("inputSchema":{"type":"object"})"));
  EXPECT_EQ(got[1].type, "agent.activity");
  EXPECT_EQ(got[1].message, "请说明");
  EXPECT_THAT(projector_->PendingPermissions("s1"), IsEmpty()) << "native approvals are cards";
  EXPECT_THAT(projector_->PendingInteractionIDs("s1"), ElementsAre("ask-1", "ask-2"));
  // Left out of PendingPermissions, ask-1 still takes a permission decision because its kind is
  // approval. ask-2 is waiting as well, but is no permission and is not found.
  PLUVO_ASSERT_OK(projector_->PermissionTarget("s1", "ask-1", "allow_once", false));
  EXPECT_EQ(projector_->PermissionTarget("s1", "ask-2", "allow_once", false).error().Message(),
            "permission request not found");

  PLUVO_ASSERT_OK(
      projector_->Publish(Context::Background(), Response("ask-1", "allow_once", false)));
  got = Live();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0].runtime->resolution->text(),
              ::testing::HasSubstr(R"("actionLabel":"仅允许本次")"))
      << "an option's name beats the action's label";
  EXPECT_EQ(got[1].runtime->kind, "permissionResolved");

  // A closure for an id that was never requested still yields its one resolution event, whereas a
  // response to an entry already gone yields nothing. No permissionResolved follows, as no waiting
  // approval matches.
  ag::Event closed = Base(ag::kEventInteractionClosed);
  closed.interaction = ag::InteractionEvent{
      .closure = ag::InteractionClosure{.id = ag::InteractionID("never"), .reason = "expired"}};
  PLUVO_ASSERT_OK(projector_->Publish(Context::Background(), closed));
  got = Live();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].runtime->resolution->text(),
            R"({"interactionId":"never","status":"closed","reason":"expired",)"
            R"("resolvedAt":"2024-05-01T08:00:00Z"})");
}

TEST_F(ProjectorTest, RefusesWhatIsNotACoordinatorEvent) {
  // Names a message delta but carries no message, so it is refused before anything is projected.
  ag::Event empty = Base(ag::kEventMessageDelta);
  EXPECT_THAT(projector_->Publish(Context::Background(), empty).Message(),
              ::testing::StartsWith("projecting Coordinator event: "));
  // A user message inside a run is steering input and goes to the input handler. The fixture
  // installs none, so Publish reports that instead of showing the text as an assistant message.
  ag::Event user = Completed("u1", "commentary", "hi");
  user.message->role = ag::MessageRole("user");
  EXPECT_EQ(projector_->Publish(Context::Background(), user).Message(),
            "run input projection unavailable");
  // Construction accepts an empty publish function; the error comes only when an event is
  // published.
  CoordinatorEventProjector bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.Publish(Context::Background(), Completed("m", "commentary", "x")).Message(),
            "projecting Coordinator event: publisher is nil");
  EXPECT_THAT(Live(), IsEmpty());
}

}  // namespace
}  // namespace pluvo::service::agentapp
