// A run cut off by a crash, seen in its session's chat after the next start: the journal holds
// what the real projector journaled before the crash, the coordinator state store (SQLite and
// the PostgreSQL test server) still says the run is running, and the start-up recovery, the
// terminal-event dispatcher and the chat view with the agent projection do the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/agentapp/projection/chat_view.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher_test_support.h"

namespace pluvo::service::agentapp {
namespace {

namespace ag = pluvo::agent;
using testing::At;

class InterruptedRunChatTest : public testing::TerminalEventDispatcherFixture {
 protected:
  void SetUp() override {
    TerminalEventDispatcherFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chat_ = NewChat();
  }

  std::shared_ptr<chat::Service> NewChat() {
    return chat::NewService(dir_.path() + "/workspace", nullptr, nullptr, Error(),
                            projection::AgentChatProjection());
  }

  // A global session whose run was admitted at `at` and is still running as far as the store
  // can tell.
  void Running(const std::string& session, const std::string& run_id, int at) {
    Result<ag::Session> loaded = store_->LoadSession(ctx_, ag::SessionID(session));
    ag::Session s = loaded.ok()
                        ? *loaded
                        : *ag::NewSession(ag::SessionID(session), ag::ProjectID("global"), At(at));
    if (!loaded.ok()) {
      PLUVO_ASSERT_OK(store_->CreateSession(ctx_, s));
    }
    const uint64_t admitted_from = s.revision;
    ag::Run run = *ag::NewRun(ag::RunID(run_id), s.id, s.project_id, "digest", At(at));
    PLUVO_ASSERT_OK(run.Start(At(at)));
    PLUVO_ASSERT_OK(s.StartRun(run.id, At(at)));
    PLUVO_ASSERT_OK(store_->AdmitRun(
        ctx_, {.expected_session_revision = admitted_from, .session = s, .run = run}));
  }

  // Ends the running run as the coordinator does when its engine returns.
  void Succeeded(const std::string& session, const std::string& run_id, int at) {
    ag::Session s = *store_->LoadSession(ctx_, ag::SessionID(session));
    ag::Run run = *store_->LoadRun(ctx_, s.id, ag::RunID(run_id));
    ag::RunCompletion c{.expected_session_revision = s.revision,
                        .expected_run_revision = run.revision};
    PLUVO_ASSERT_OK(run.Succeed("Agent completed", At(at)));
    PLUVO_ASSERT_OK(s.FinishRun(run.id, ag::kRunSucceeded, "Agent completed", At(at)));
    c.session = s;
    c.run = run;
    PLUVO_ASSERT_OK(store_->FinishRun(ctx_, c));
  }

  // The user's message as the application journals it, then the run's coordinator events
  // through the real projector into the journal, as the broker does.
  void Turn(const std::string& session, const std::string& run_id, const std::string& prompt,
            const std::vector<ag::Event>& events, int at) {
    PLUVO_ASSERT_OK(chat_->AppendAgentEvent(
        ctx_, agentcontracts::AgentEvent{.id = "agent-user-" + run_id,
                                         .session_id = session,
                                         .type = std::string(agentcontracts::kTypeUserMessage),
                                         .message = prompt,
                                         .created_at = FormatRFC3339Nano(At(at)),
                                         .run_id = run_id}));
    CoordinatorEventProjector projector(
        [&](agentcontracts::AgentEvent e) {
          Result<agentcontracts::AgentEvent> appended = chat_->AppendAgentEvent(ctx_, std::move(e));
          EXPECT_TRUE(appended.ok()) << appended.error().Message();
        },
        nullptr, nullptr);
    uint64_t sequence = 0;
    for (ag::Event e : events) {
      ++sequence;
      e.id = ag::EventID(run_id + "-" + std::to_string(sequence));
      e.sequence = sequence;
      e.project_id = ag::ProjectID("global");
      e.session_id = ag::SessionID(session);
      e.run_id = ag::RunID(run_id);
      e.created_at = At(at + static_cast<int>(sequence));
      PLUVO_ASSERT_OK(projector.Publish(ctx_, std::move(e)));
    }
    PLUVO_ASSERT_OK(chat_->FlushAgentEvents());
  }

  static ag::Event Delta(std::string item, std::string text) {
    return {.kind = ag::kEventMessageDelta,
            .message = ag::MessageEvent{.item_id = std::move(item),
                                        .role = "assistant",
                                        .phase = "final_answer",
                                        .delta = std::move(text)}};
  }
  static ag::Event Completed(std::string item, std::string text) {
    return {.kind = ag::kEventMessageCompleted,
            .message = ag::MessageEvent{.item_id = std::move(item),
                                        .role = "assistant",
                                        .phase = "final_answer",
                                        .content = std::move(text)}};
  }
  static ag::Event ToolRunning(std::string call) {
    return {
        .kind = ag::kEventToolStarted,
        .tool = ag::ToolEvent{
            .call_id = std::move(call), .name = "search", .status = "running", .title = "search"}};
  }

  // The next start: a coordinator over the same database recovers the runs the last process
  // left running, and the dispatcher delivers their ends.
  std::vector<ag::Run> Restart() {
    kernel::Scope root = *kernel::NewScope(Context::Background(), "agent");
    auto coordinator = ag::NewCoordinator(
        root, std::make_shared<ag::agenttest::ScriptedEngine>(),
        std::make_shared<ag::agenttest::RecordingSink>(),
        {ag::WithStateStore(
            std::make_shared<repository::agents::AgentCoordinatorStateStore>(db_))});
    EXPECT_TRUE(coordinator.ok()) << coordinator.error().Message();
    if (!coordinator.ok()) return {};
    Result<std::vector<ag::Run>> recovered = (*coordinator)->RecoverInterruptedRuns(ctx_);
    EXPECT_TRUE(recovered.ok()) << recovered.error().Message();
    PLUVO_EXPECT_OK((*coordinator)->Close(ctx_));
    root.Close(Context::Background()).Ignore();
    SetNow(Time::Now().Add(std::chrono::seconds(1)));
    PLUVO_EXPECT_OK(Dispatcher()->DrainForTesting());
    return recovered.ok() ? *recovered : std::vector<ag::Run>{};
  }

  // Kind, status and content of every message of the session's chat.
  std::vector<std::string> Shown(chat::Service& chat, const std::string& session) {
    Result<chat::AgentChatStateResponse> state = chat.LoadAgentChat(ctx_, "", session);
    EXPECT_TRUE(state.ok()) << state.error().Message();
    std::vector<std::string> out;
    if (!state.ok()) return out;
    for (const chat::AgentChatMessageRecord& m : state->messages) {
      out.push_back(m.role + "/" + m.kind + "/" + m.status + ": " + m.content);
    }
    return out;
  }
};

TEST_P(InterruptedRunChatTest, ARunCutOffWhileStreamingShowsItsAnswerInterruptedOnce) {
  // An earlier turn that ended normally, then one cut off mid-answer with a tool still running.
  Running("s1", "r1", 1);
  Turn("s1", "r1", "先打个招呼",
       {Delta("i1", "你好，"), Delta("i1", "我在。"), Completed("i1", "你好，我在。")}, 1);
  Succeeded("s1", "r1", 5);
  PLUVO_ASSERT_OK(Dispatcher()->DrainForTesting());
  Running("s1", "r2", 10);
  Turn("s1", "r2", "写一段开场", {ToolRunning("c1"), Delta("i1", "夜色"), Delta("i1", "降临，")},
       10);
  // The process dies: only the journal file and the database remain for the next one.
  PLUVO_ASSERT_OK(chat_->Close());
  chat_ = NewChat();

  std::vector<ag::Run> recovered = Restart();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].id, ag::RunID("r2"));
  EXPECT_EQ(recovered[0].message, "Agent interrupted by server restart");

  const std::vector<std::string> want{
      "user/message/complete: 先打个招呼",         "assistant/message/complete: 你好，我在。",
      "user/message/complete: 写一段开场",         "assistant/tool/interrupted: search",
      "assistant/message/interrupted: 夜色降临，", "assistant/runtime/error: Agent 运行已中断。",
  };
  EXPECT_EQ(Shown(*chat_, "s1"), want);
  // Read again warm, and cold by the next process: the same, with nothing repeated.
  EXPECT_EQ(Shown(*chat_, "s1"), want);
  PLUVO_ASSERT_OK(chat_->Close());
  chat_ = NewChat();
  EXPECT_EQ(Shown(*chat_, "s1"), want);

  // A further start finds nothing to recover and journals nothing again.
  EXPECT_TRUE(Restart().empty());
  EXPECT_EQ(Shown(*chat_, "s1"), want);

  // The session takes its next message: a new run whose answer completes.
  ASSERT_TRUE(*store_->RunAdmissionReady(ctx_, "s1"));
  Running("s1", "r3", 20);
  Turn("s1", "r3", "继续", {Delta("i1", "月光"), Completed("i1", "月光如水。")}, 20);
  Succeeded("s1", "r3", 25);
  PLUVO_ASSERT_OK(Dispatcher()->DrainForTesting());
  std::vector<std::string> next = want;
  next.push_back("user/message/complete: 继续");
  next.push_back("assistant/message/complete: 月光如水。");
  EXPECT_EQ(Shown(*chat_, "s1"), next);
}

INSTANTIATE_TEST_SUITE_P(Engines, InterruptedRunChatTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp
