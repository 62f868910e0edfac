// The terminal-event dispatcher over the real coordinator state store (SQLite and the
// PostgreSQL test server) and the real chat journal of a temporary workspace.
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher_test_support.h"

namespace pluvo::service::agentapp {
namespace {

using pluvo::agent::RunID;
using repository::agents::AgentCoordinatorStateStore;
using repository::agents::AgentRunModel;
using testing::At;

// Each case seeds finished runs through the fixture and then drives delivery on its own thread
// with Publish or DrainForTesting. Start is not called, so no worker competes for the rows and
// their state after each call is predictable. Outcomes are read back from the journal, the run's
// terminal_event columns and the list of fanned-out events. Time moves only through SetNow, which
// lets retry delays and lease ends be crossed without sleeping. The creation test at the end needs
// neither database nor clock.
class TerminalEventDispatcherTest : public testing::TerminalEventDispatcherFixture {};

TEST_P(TerminalEventDispatcherTest, JournalsTheRebuiltEventOnceAndFansItOut) {
  // Success shows a fixed text whatever the run's message, and failure shows the message itself.
  // Cancellation depends on the message: agent.run.stopped_by_user gives the stop reason "user",
  // while the restart message leaves it empty.
  struct Case {
    std::string run;
    std::string_view status;
    std::string message;
    std::string type, shown, stop_reason, phase;
  } cases[] = {
      {"r1", pluvo::agent::kRunSucceeded, "all good", "agent.run.completed", "Agent 运行已完成。",
       "", ""},
      {"r2", pluvo::agent::kRunFailed, "model down", "agent.run.failed", "model down", "",
       "commentary"},
      {"r3", pluvo::agent::kRunCancelled, "agent.run.stopped_by_user", "agent.run.cancelled",
       "已停止。", "user", "commentary"},
      {"r4", pluvo::agent::kRunCancelled, "Agent interrupted by server restart",
       "agent.run.cancelled", "Agent 运行已中断。", "", "commentary"},
  };
  auto dispatcher = Dispatcher();
  for (const Case& c : cases) {
    Finished("s-" + c.run, c.run, c.status, c.message);
    // The event's own fields are not what is journaled.
    agentcontracts::AgentEvent live = Terminal(c.run);
    live.message = "ignored";
    PLUVO_ASSERT_OK(dispatcher->Publish(live));
    std::vector<agentcontracts::AgentEvent> journal = Journal("s-" + c.run);
    ASSERT_EQ(journal.size(), 1u) << c.run;
    EXPECT_EQ(journal[0].id, "agent-terminal-" + c.run);
    // Terminal gives every run the completed type, so r2, r3 and r4 also prove that the type comes
    // from the stored run.
    EXPECT_EQ(journal[0].type, c.type) << c.run;
    EXPECT_EQ(journal[0].message, c.shown) << c.run;
    EXPECT_EQ(journal[0].stop_reason, c.stop_reason) << c.run;
    EXPECT_EQ(journal[0].phase, c.phase) << c.run;
    // The session is stored under project "global", yet its event carries an empty project id, the
    // same one Journal loads with.
    EXPECT_EQ(journal[0].project_id, "") << "the global scope";
    // The run's completion time, not the delivery time: the clock stands at At(10) here.
    EXPECT_EQ(journal[0].created_at, FormatRFC3339Nano(At(1)));
    EXPECT_EQ(Row(c.run).terminal_event_status, "published");
    PLUVO_ASSERT_OK(dispatcher->Publish(Terminal(c.run)));  // already published: nothing
    EXPECT_EQ(Journal("s-" + c.run).size(), 1u);
  }
  // Eight Publish calls, four fan-outs: the second call for each run found its row already
  // published.
  EXPECT_EQ(FannedOut().size(), 4u);
  EXPECT_TRUE(*store_->RunAdmissionReady(ctx_, "s-r1"));
}

// Steering messages the run never took in are journaled as not delivered before its end and
// their receipts rejected, so that the same request may start a turn of its own; a message it
// took in, or one of another run, is left as it is.
TEST_P(TerminalEventDispatcherTest, MessagesTheRunNeverTookInAreShownAsNotDelivered) {
  Finished("s1", "r1", pluvo::agent::kRunCancelled, "Agent interrupted by server restart");
  // Only message-a and message-c qualify: both belong to r1 and are still open, one submitted and
  // one unknown. message-b was consumed, and message-d belongs to r0.
  const struct {
    std::string id, state, run, prompt;
  } receipts[] = {{"message-a", "submitted", "r1", "补充一"},
                  {"message-b", "consumed", "r1", "已收到"},
                  {"message-c", "unknown", "r1", "补充二"},
                  {"message-d", "submitted", "r0", "别的运行"}};
  // Increasing creation times give the receipts a definite order; the journal is expected to show
  // message-a before message-c.
  int64_t created = 1000;
  for (const auto& r : receipts) {
    agentcontracts::AgentMessageRequest request{.prompt = r.prompt};
    Result<std::string> payload = internal::EncodeMessagePayload(request);
    PLUVO_ASSERT_OK(payload);
    PLUVO_ASSERT_OK(store_->CreateMessageReceipt(
        ctx_, "",
        {.id = r.id, .session_id = "s1", .request_id = "req-" + r.id, .digest = "d",
         .state = r.state, .payload_json = *payload, .run_id = r.run, .created_at = created++}));
  }
  auto dispatcher = Dispatcher();
  // The first pass delivers; the second meets a published row and must change neither the journal
  // nor the receipts.
  for (int delivery = 0; delivery < 2; ++delivery) {
    PLUVO_ASSERT_OK(dispatcher->Publish(Terminal("r1")));
    std::vector<agentcontracts::AgentEvent> journal = Journal("s1");
    ASSERT_EQ(journal.size(), 3u) << "once, however often delivered";
    // The id is built from the receipt's id, here message-a, so a repeated append of the same note
    // is recognised as a duplicate.
    EXPECT_EQ(journal[0].id, "agent-user-message-a-not-delivered");
    EXPECT_EQ(journal[0].message, "补充一");
    EXPECT_EQ(journal[0].type, "agent.user.message");
    ASSERT_TRUE(journal[0].metadata.has_value());
    // A plain text search, so it relies on the metadata being written without a space after the
    // colon.
    EXPECT_NE(journal[0].metadata->text().find("\"deliveryStatus\":\"notDelivered\""),
              std::string::npos);
    EXPECT_EQ(journal[1].message, "补充二");
    EXPECT_EQ(journal[2].id, "agent-terminal-r1");
  }
  const std::map<std::string, std::string> states = {{"message-a", "rejected"},
                                                     {"message-b", "consumed"},
                                                     {"message-c", "rejected"},
                                                     {"message-d", "submitted"}};
  for (const auto& [id, state] : states) {
    Result<repository::agents::AgentPendingMessageModel> stored =
        store_->MessageByID(ctx_, "s1", id);
    PLUVO_ASSERT_OK(stored);
    EXPECT_EQ(stored->state, state) << id;
  }
}

TEST_P(TerminalEventDispatcherTest, RefusesWhatIsNotATerminalEvent) {
  Finished("s1", "r1", pluvo::agent::kRunSucceeded);
  auto dispatcher = Dispatcher();
  // The first event has a usable run id but a type that is not terminal; the second has a terminal
  // type but a run id of spaces only. Both get the same error, which quotes the type even when the
  // run id is the cause.
  for (const agentcontracts::AgentEvent& e :
       {agentcontracts::AgentEvent{.type = "agent.run.started", .run_id = "r1"},
        agentcontracts::AgentEvent{.type = "agent.run.completed", .run_id = "  "}}) {
    EXPECT_EQ(dispatcher->Publish(e).Message(),
              "publishing terminal event: invalid terminal event \"" + e.type + "\"");
  }
  // Validation comes before the claim, so a refused event uses up no attempt of the row.
  EXPECT_EQ(Row("r1").terminal_event_attempt, 0) << "nothing claimed";
}

// With the defaults attempt n waits 1 s doubled n-1 times, never more than 60 s.
TEST_P(TerminalEventDispatcherTest, FailedAppendsComeBackAfterADoublingDelay) {
  Finished("s1", "r1", pluvo::agent::kRunSucceeded);
  auto dispatcher = Dispatcher();
  append_fails_ = true;
  // Attempt 6 waits 1 s * 2^5 = 32 s; attempt 7 would wait 64 s and is held at 60 s, as is attempt
  // 8.
  const int64_t expected_delay[] = {1, 2, 4, 8, 16, 32, 60, 60};
  Time now = At(10);
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SetNow(now);
    // Publish succeeds although the append fails: the failure shows only in the row, which returns
    // to pending with the error text and the next due time.
    PLUVO_ASSERT_OK(dispatcher->Publish(Terminal("r1")));
    AgentRunModel row = Row("r1");
    ASSERT_EQ(row.terminal_event_attempt, attempt);
    EXPECT_EQ(row.terminal_event_status, "pending");
    EXPECT_EQ(row.terminal_event_last_error, "journal unavailable");
    ASSERT_TRUE(row.terminal_event_next_attempt_at);
    // The difference is in nanoseconds; the division leaves whole seconds.
    const int64_t delay = row.terminal_event_next_attempt_at->Sub(now).count() / 1000000000;
    EXPECT_EQ(delay, expected_delay[attempt - 1]) << "attempt " << attempt;
    // One millisecond before the due time the claim must be refused. After attempt 1 at At(10) the
    // row is due at At(11), so this tries at 10.999 s.
    SetNow(now.Add(std::chrono::seconds(delay) - std::chrono::milliseconds(1)));
    PLUVO_ASSERT_OK(dispatcher->Publish(Terminal("r1")));
    EXPECT_EQ(Row("r1").terminal_event_attempt, attempt) << "not due yet";
    // Exactly the due time, so the next round also shows that a row can be claimed at that very
    // instant.
    now = now.Add(std::chrono::seconds(delay));
  }
  append_fails_ = false;
  SetNow(now);
  PLUVO_ASSERT_OK(dispatcher->Publish(Terminal("r1")));
  EXPECT_EQ(Row("r1").terminal_event_status, "published");
  // One entry after nine attempts: the eight failed ones never reached the chat journal.
  EXPECT_EQ(Journal("s1").size(), 1u);
}

// The journal has the event but the acknowledgement never happened (the server stopped in
// between): the next process finds it, fans nothing out again and acknowledges.
TEST_P(TerminalEventDispatcherTest, ARestartBetweenJournalAndAcknowledgementJournalsOnce) {
  Finished("s1", "r1", pluvo::agent::kRunSucceeded);
  // Claims the row by hand as owner "old" with a lease until At(40), standing in for the process
  // that stops.
  auto claim = store_->ClaimTerminalEvent(ctx_, RunID("r1"), "old", At(10), At(40));
  PLUVO_ASSERT_OK(claim);
  ASSERT_TRUE(claim->claimed);
  // Appends the same event the dispatcher would build, with the same id, and leaves the row
  // unacknowledged.
  PLUVO_ASSERT_OK(chat_->AppendAgentEventOnce(ctx_, *TerminalAgentEvent(claim->delivery)));
  // The process that held the lease is gone; a new one starts after the lease ran out.
  chat_ = chat::NewService(dir_.path() + "/workspace", nullptr, nullptr, Error());
  // One second past the lease end at At(40), so that "w2" may claim the row "old" still holds.
  SetNow(At(41));
  auto dispatcher = Dispatcher("w2");
  PLUVO_ASSERT_OK(dispatcher->DrainForTesting());
  EXPECT_EQ(Row("r1").terminal_event_status, "published");
  EXPECT_EQ(Journal("s1").size(), 1u);
  // The append reports the event as already present, and only a new event is fanned out.
  EXPECT_TRUE(FannedOut().empty());
}

// A run without completion time can never be delivered: after a bounded number of claims
// the row is given up instead of being claimed every time its lease runs out, and the
// session admits runs again.
TEST_P(TerminalEventDispatcherTest, AnUndeliverableRowIsGivenUpAndAdmitsTheNextRun) {
  Finished("s1", "r1", pluvo::agent::kRunSucceeded);
  // Without a completion time TerminalAgentEvent refuses the delivery, whatever else the row
  // holds.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "UPDATE agent_runs SET completed_at = NULL WHERE run_id = ?",
                            std::string("r1"))
                      .error());
  auto dispatcher = Dispatcher();
  Time now = At(10);
  // With a limit of 3 this covers attempts 1 and 2, at At(10) and At(40); the third follows below.
  for (uint64_t attempt = 1; attempt < kTerminalMaxUndeliverableAttempts; ++attempt) {
    SetNow(now);
    EXPECT_EQ(dispatcher->DrainForTesting().Message(),
              "building terminal Agent event: invalid delivery for run r1");
    // Unlike a failed append, a failed build does not put the row back to pending: it stays leased
    // and can be claimed again only when the lease ends.
    EXPECT_EQ(Row("r1").terminal_event_status, "leased");
    now = now.Add(kTerminalLeaseDuration);
  }
  SetNow(now);
  // The third claim, at At(70), reaches the limit. Giving the row up counts as handling it, so the
  // pass returns no error and the reason is kept in the row.
  PLUVO_ASSERT_OK(dispatcher->DrainForTesting());
  AgentRunModel row = Row("r1");
  EXPECT_EQ(row.terminal_event_status, "failed");
  EXPECT_EQ(row.terminal_event_last_error,
            "building terminal Agent event: invalid delivery for run r1");
  EXPECT_TRUE(*store_->RunAdmissionReady(ctx_, "s1"));
  // Far beyond any lease or retry delay, a failed row must still not be claimed; the attempt count
  // stays at 3.
  SetNow(now.Add(std::chrono::hours(1)));
  PLUVO_ASSERT_OK(dispatcher->DrainForTesting());
  EXPECT_EQ(Row("r1").terminal_event_attempt,
            static_cast<int64_t>(kTerminalMaxUndeliverableAttempts));
  EXPECT_TRUE(Journal("s1").empty());
}

TEST(TerminalEventDispatcherCreateTest, RefusesIncompleteDependenciesAndInvertedDelays) {
  // A store without a database is enough, since creating a dispatcher runs no query.
  auto store = std::make_shared<AgentCoordinatorStateStore>(nullptr);
  auto append =
      [](agentcontracts::AgentEvent e) -> Result<std::pair<agentcontracts::AgentEvent, bool>> {
    return std::make_pair(e, true);
  };
  auto publish = [](agentcontracts::AgentEvent) { return Error(); };
  EXPECT_EQ(
      TerminalEventDispatcher::Create({.store = store, .append_once = append}).error().Message(),
      "creating terminal event dispatcher: dependencies are incomplete");
  // The base delay is left unset and becomes 1 s, so a maximum of 500 ms is too short: defaults
  // are filled in before the two are compared.
  EXPECT_EQ(TerminalEventDispatcher::Create({.store = store,
                                             .append_once = append,
                                             .publish_persisted = publish,
                                             .max_retry_delay = std::chrono::milliseconds(500)})
                .error()
                .Message(),
            "creating terminal event dispatcher: maximum retry delay is shorter than base delay");
  auto d = TerminalEventDispatcher::Create(
      {.store = store, .append_once = append, .publish_persisted = publish});
  PLUVO_ASSERT_OK(d);
  // With no owner given, one is generated from the prefix and two numbers.
  EXPECT_THAT((*d)->owner(), ::testing::MatchesRegex("agent-terminal-[0-9]+-[0-9]+"));
}

// Runs each TEST_P case once per engine; the creation test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, TerminalEventDispatcherTest,
                         repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp
