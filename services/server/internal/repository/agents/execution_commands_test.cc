// The workflow event log and fenced commands of the execution store on both engines: the
// idempotent append with its sequences, replays and conflicts, command result events, and
// the fenced transition of a leased row (here a handoff moving from "leased" to "sending").
#include "services/server/internal/repository/agents/execution_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"

namespace pluvo::repository::agents::execution_tests {
namespace {

using testing::At;
using testing::Event;
using testing::kConflict;
using testing::kFence;
using testing::kIncomplete;
using testing::kStale;
using testing::Message;
using testing::Workflow;

// Runs each TEST_P below once per engine, through the store's public CreateWorkflowEvent.
class AgentWorkflowEventTest : public testing::ExecutionStoreTest {};

// Follows one log through the ways of getting a sequence, then checks that replays, conflicts and
// refused inserts leave it unchanged.
TEST_P(AgentWorkflowEventTest, AppendsWithSequencesAndReplaysByKey) {
  Seed(Workflow("w1"));
  auto first = store_->CreateWorkflowEvent(ctx_, Event("e1", "w1", "k1", R"({"n":1})"));
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->event.sequence, 1u);
  EXPECT_EQ(first->event.event_version, 1u);
  // The padding has to be gone from the stored row: the log below shows the event as e7@7, and it
  // is found under w1.
  AgentWorkflowEventModel given = Event(" e7 ", " w1 ", " k7 ");
  given.sequence = 7;
  auto seventh = store_->CreateWorkflowEvent(ctx_, given);
  PLUVO_ASSERT_OK(seventh);
  EXPECT_EQ(seventh->event.sequence, 7u);
  // The next number follows the highest one stored, 7, and not the count of events, so this event
  // gets 8 and the gap from 2 to 6 stays open.
  auto next = store_->CreateWorkflowEvent(ctx_, Event("e8", "w1", "k8"));
  PLUVO_ASSERT_OK(next);
  EXPECT_EQ(next->event.sequence, 8u);
  EXPECT_EQ(EventLog("w1"), (std::vector<std::string>{"e1@1", "e7@7", "e8@8"}));

  // The same key and content under another event id: the stored event comes back.
  auto replay = store_->CreateWorkflowEvent(ctx_, Event("e9", "w1", "k1", R"({"n":1})"));
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(replay->event.id, "e1");
  EXPECT_EQ(replay->event.sequence, 1u);
  EXPECT_EQ(replay->event.payload_json, R"({"n":1})");

  struct Case {
    std::string name;
    std::function<void(AgentWorkflowEventModel*)> change;
  };
  // Each case changes one of the four fields Replay compares and leaves the others equal, so a
  // comparison dropped there fails under its own name.
  const Case conflicts[] = {
      {"payload", [](AgentWorkflowEventModel* e) { e->payload_json = R"({"n":2})"; }},
      {"fingerprint", [](AgentWorkflowEventModel* e) { e->payload_fingerprint = "other"; }},
      {"type", [](AgentWorkflowEventModel* e) { e->event_type = "agent.task.failed"; }},
      {"version", [](AgentWorkflowEventModel* e) { e->event_version = 2; }},
  };
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    // The new id e9 is no reason for a conflict by itself, as the replay above used it as well.
    AgentWorkflowEventModel e = Event("e9", "w1", "k1", R"({"n":1})");
    c.change(&e);
    auto conflict = store_->CreateWorkflowEvent(ctx_, e);
    EXPECT_EQ(Message(conflict), kConflict);
    // The sentinel is checked besides the text, since callers tell a conflict apart with Is.
    EXPECT_TRUE(Is(conflict.error(), ErrCommandPayloadConflict()));
  }
  // An event id or a sequence another key holds is refused with the engine's reason.
  AgentWorkflowEventModel taken_sequence = Event("e10", "w1", "k10");
  // The key k10 and the id e10 are free, so the sequence held by e7 is the only clash. In the
  // other event it is the id e1, with a free key and a sequence still to be allocated.
  taken_sequence.sequence = 7;
  for (const AgentWorkflowEventModel& e : {Event("e1", "w1", "k9"), taken_sequence}) {
    SCOPED_TRACE(e.id);
    auto refused = store_->CreateWorkflowEvent(ctx_, e);
    // Only the prefix is compared because the rest is the engine's wording. The prefix shows that
    // the lookup after the refused insert found no event under the key and the insert's error was
    // returned.
    EXPECT_THAT(Message(refused), ::testing::StartsWith("creating agent workflow event: "));
  }
  EXPECT_EQ(EventLog("w1"), (std::vector<std::string>{"e1@1", "e7@7", "e8@8"}));
}

// One case for each field ValidateWorkflowEvent checks, with empty text, spaces and a tab between
// them, as a field of white space counts as blank.
TEST_P(AgentWorkflowEventTest, RefusesBlankIdentityBeforeAnyWrite) {
  Seed(Workflow("w1"));
  struct Case {
    std::string name;
    std::function<void(AgentWorkflowEventModel*)> change;
  };
  const Case cases[] = {
      {"project", [](AgentWorkflowEventModel* e) { e->project_id = " "; }},
      {"workflow", [](AgentWorkflowEventModel* e) { e->workflow_id = ""; }},
      {"event id", [](AgentWorkflowEventModel* e) { e->id = "\t"; }},
      {"idempotency key", [](AgentWorkflowEventModel* e) { e->idempotency_key = "  "; }},
      {"payload fingerprint", [](AgentWorkflowEventModel* e) { e->payload_fingerprint = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unchanged event would be accepted, so the refusal comes from the one blanked field.
    AgentWorkflowEventModel e = Event("e1", "w1", "k1");
    c.change(&e);
    auto appended = store_->CreateWorkflowEvent(ctx_, e);
    EXPECT_EQ(Message(appended), kIncomplete);
    EXPECT_TRUE(Is(appended.error(), ErrExecutionRequestIncomplete()));
  }
  EXPECT_TRUE(EventLog("w1").empty());
}

// First several writers share one key, then each has its own. The first part exercises the lookup
// after a refused insert, the second the allocation of sequences under contention.
TEST_P(AgentWorkflowEventTest, ConcurrentAppendsStoreOneEventPerKey) {
  Seed(Workflow("w1"));
  constexpr int kWriters = 4;
  {
    // Connections for every writer first, so that the appends overlap.
    std::latch held(kWriters);
    // Each thread keeps a read-only transaction open until all four have arrived, so four
    // connections must be in use at the same time.
    std::vector<std::thread> warm;
    for (int i = 0; i < kWriters; ++i) {
      warm.emplace_back([&] {
        PLUVO_EXPECT_OK(db_->Transaction(ctx_,
                                         [&](sqldb::Handle&) -> Error {
                                           held.arrive_and_wait();
                                           return Error();
                                         },
                                         {.read_only = true}));
      });
    }
    for (std::thread& t : warm) t.join();
  }
  std::latch start(kWriters);
  // Filled in advance so that each thread assigns its own element and the vector is not resized
  // while they run. A slot no thread reached would fail the checks with "not run".
  std::vector<Result<AgentIdempotentEventResult>> results(kWriters, Error("not run"));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is copied because the loop goes on changing i while the thread runs; the rest is
    // captured by reference and outlives the join.
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      // The ids e0 to e3 differ but key and content agree, so the writers that lose get a replay
      // and not a conflict.
      results[i] = store_->CreateWorkflowEvent(
          ctx_, Event("e" + std::to_string(i), "w1", "same", R"({"n":1})"));
    });
  }
  for (std::thread& t : writers) t.join();
  int applied = 0;
  std::string stored_id;
  for (const auto& r : results) {
    PLUVO_ASSERT_OK(r);
    if (r->applied) {
      ++applied;
      stored_id = r->event.id;
    }
  }
  // One writer inserts and the other three get its event back, whichever of the four ids won.
  EXPECT_EQ(applied, 1);
  for (const auto& r : results) EXPECT_EQ(r->event.id, stored_id);
  EXPECT_EQ(EventLog("w1"), (std::vector<std::string>{stored_id + "@1"}));

  // Distinct keys at once: each gets a sequence of its own.
  std::latch again(kWriters);
  // The threads have been joined by now; destroying a std::thread that is still joinable would end
  // the program.
  writers.clear();
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // A std::latch cannot be reset, so the second round needs one of its own.
      again.arrive_and_wait();
      results[i] = store_->CreateWorkflowEvent(
          ctx_, Event("own" + std::to_string(i), "w1", "own" + std::to_string(i)));
    });
  }
  for (std::thread& t : writers) t.join();
  std::set<uint64_t> sequences;
  for (const auto& r : results) {
    PLUVO_ASSERT_OK(r);
    // Writers that read the same highest sequence compute the same next one. None of them may see
    // that as an error: each has to end with its event applied.
    EXPECT_TRUE(r->applied);
    sequences.insert(r->event.sequence);
  }
  // The shared event of the first round holds 1, so four more events without gaps or duplicates
  // take 2 to 5. Which writer gets which number is left open.
  EXPECT_EQ(sequences, (std::set<uint64_t>{2, 3, 4, 5}));
}

// The id has to come out the same for each repetition of a command, and to change when one of its
// three parts does.
TEST(AgentCommandResultEventTest, IDDependsOnProjectWorkflowAndKeyOnly) {
  const std::string id = internal::CommandResultEventID("p1", "w1", "handoff:h1:c1");
  EXPECT_EQ(id.size(), std::string("command-").size() + 32);
  // A search backwards from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(id.rfind("command-", 0), 0u);
  EXPECT_EQ(internal::CommandResultEventID("p1", "w1", "handoff:h1:c1"), id);
  // The zero bytes between the parts keep shifted boundaries apart.
  EXPECT_NE(internal::CommandResultEventID("p1", "w1h", "andoff:h1:c1"), id);
  EXPECT_NE(internal::CommandResultEventID("p1", "w1", "handoff:h1:c2"), id);
  EXPECT_NE(internal::CommandResultEventID("p2", "w1", "handoff:h1:c1"), id);
}

// Starts from a complete command and spoils one field at a time.
TEST(AgentFencedCommandTest, NeedsATokenAndEveryText) {
  const internal::FencedCommand full{.project_id = "p1",
                                     .session_id = "s1",
                                     .row_id = "h1",
                                     .expected_state = "leased",
                                     .next_state = "sending",
                                     .lease_owner = "worker",
                                     .lease_token = 1,
                                     .command_id = "c1",
                                     .command_fingerprint = "f1"};
  // Without this check the cases below could pass for a field that was already wrong in the full
  // command.
  PLUVO_EXPECT_OK(internal::ValidateFencedCommand(full));
  struct Case {
    std::string name;
    std::function<void(internal::FencedCommand*)> change;
  };
  const Case cases[] = {
      {"token 0", [](auto* c) { c->lease_token = 0; }},
      {"project", [](auto* c) { c->project_id = " "; }},
      {"session", [](auto* c) { c->session_id = ""; }},
      {"row", [](auto* c) { c->row_id = ""; }},
      {"expected state", [](auto* c) { c->expected_state = "\n"; }},
      {"next state", [](auto* c) { c->next_state = ""; }},
      {"lease owner", [](auto* c) { c->lease_owner = "  "; }},
      {"command id", [](auto* c) { c->command_id = ""; }},
      {"command fingerprint", [](auto* c) { c->command_fingerprint = " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that one case's change does not carry over into the next.
    internal::FencedCommand command = full;
    c.change(&command);
    EXPECT_TRUE(Is(internal::ValidateFencedCommand(command), ErrExecutionRequestIncomplete()));
  }
}

// A handoff leased by "worker" with token 3 until At(100), at revision 1.
AgentWorkflowHandoffModel LeasedHandoff() {
  // The revision is not set here and comes from the model's default; the tests rely on it being 1.
  AgentWorkflowHandoffModel h;
  h.project_id = "p1";
  h.id = "h1";
  h.session_id = "s1";
  // SendingKind names this column as its workflow column, so the command results land in the log
  // of w1 and not of w2.
  h.predecessor_workflow_id = "w1";
  h.successor_workflow_id = "w2";
  h.replace_command_id = "replace-1";
  h.replace_command_fingerprint = "rf";
  h.predecessor_final_delivery_id = "d1";
  h.successor_root_task_id = "t2";
  h.successor_invocation_id = "i2";
  h.successor_run_id = "r2";
  h.status = "leased";
  h.lease_mode = "dispatch";
  h.lease_owner = "worker";
  h.lease_until = At(100);
  h.lease_token = 3;
  return h;
}

// A kind of fenced transition over the handoffs: "leased" may move to "sending" only.
const internal::FencedTransitionKind& SendingKind() {
  // precondition and check are left empty, which RunFencedTransition skips, so these tests see its
  // own checks alone.
  static const internal::FencedTransitionKind kind{
      .table = "agent_workflow_handoffs",
      .state_column = "status",
      .workflow_column = "predecessor_workflow_id",
      .key_prefix = "handoff:",
      .event_type = "agent.workflow_handoff.transitioned",
      .read_error = "reading workflow handoff transition: %w",
      .update_error = "transitioning workflow handoff: %w",
      .record_error = "recording workflow handoff command result: %w",
      .allowed = [](std::string_view from,
                    std::string_view to) { return from == "leased" && to == "sending"; },
      .updates =
          [](uint64_t revision, sqldb::Args* args) {
            // One argument for the one placeholder; the status is written into the text. The
            // arguments of the WHERE clause are appended after this one.
            args->push_back(sqldb::ToValue(revision));
            return std::string("status = 'sending', revision = ?");
          },
  };
  return kind;
}

// Matches LeasedHandoff in state, revision, owner and token, and its time 50 lies before the lease
// end at 100, so it succeeds unless a test changes something.
internal::FencedTransition Sending(const std::string& command = "c1",
                                   const std::string& fingerprint = "f1") {
  return {.project_id = "p1",
          .session_id = "s1",
          .row_id = "h1",
          .expected_state = "leased",
          .next_state = "sending",
          .expected_revision = 1,
          .lease_owner = "worker",
          .lease_token = 3,
          .command_id = command,
          .command_fingerprint = fingerprint,
          .result_json = R"({"sent":true})",
          .at = At(50)};
}

// Calls RunFencedTransition directly with SendingKind, on the same database that the helpers seed
// and read.
class AgentFencedTransitionTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the seeding would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    // The workflow under which the transitions record their results. The handoff is left to each
    // test, as one of them needs it missing.
    Seed(Workflow("w1"));
  }
  Result<AgentCommandResult> Transition(const internal::FencedTransition& t) {
    return internal::RunFencedTransition(ctx_, *db_, SendingKind(), t);
  }
  AgentWorkflowHandoffModel StoredHandoff() {
    return Stored<AgentWorkflowHandoffModel>("agent_workflow_handoffs", "h1");
  }
};

// No handoff is seeded, so the read succeeds without a row.
TEST_P(AgentFencedTransitionTest, MissingRowIsStale) {
  auto result = Transition(Sending());
  EXPECT_EQ(Message(result), kStale);
  // A caller that treats a missing record specially must not take this refusal for one.
  EXPECT_FALSE(IsRecordNotFound(result.error()));
}

// Performs the command once, makes the row unfit for another run, and then repeats the command
// with the same and with another fingerprint.
TEST_P(AgentFencedTransitionTest, RecordsItsResultOnceAndReplaysIt) {
  Seed(LeasedHandoff());
  auto first = Transition(Sending());
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->revision, 2u);
  EXPECT_EQ(first->result_json, R"({"sent":true})");
  AgentWorkflowHandoffModel stored = StoredHandoff();
  EXPECT_EQ(stored.status, "sending");
  EXPECT_EQ(stored.revision, 2u);

  // The key is built from the kind's prefix, the row id and the command id, which gives
  // "handoff:h1:c1"; the event id follows from it.
  const std::string event_id = internal::CommandResultEventID("p1", "w1", "handoff:h1:c1");
  EXPECT_EQ(EventLog("w1"), (std::vector<std::string>{event_id + "@1"}));
  auto event = Stored<AgentWorkflowEventModel>("agent_workflow_events", event_id);
  EXPECT_EQ(event.event_type, "agent.workflow_handoff.transitioned");
  EXPECT_EQ(event.payload_json, R"({"sent":true})");
  EXPECT_EQ(event.payload_fingerprint, "f1");
  EXPECT_EQ(event.command_result_revision, 2u);
  // The time comes from the transition and not from a clock.
  EXPECT_EQ(event.created_at, At(50));

  // The lease has moved on and run out since: the repetition still gets the first result.
  Exec(
      "UPDATE agent_workflow_handoffs SET lease_owner = 'other', lease_token = 9, "
      "lease_until = ? WHERE id = 'h1'",
      At(10));
  // The padded command id and fingerprint are trimmed to c1 and f1, so the key and the comparison
  // find the first result.
  internal::FencedTransition again = Sending(" c1 ", " f1 ");
  again.result_json = R"({"sent":"again"})";
  // Time 500 is past the lease end of 10 and the token is now 9 instead of 3, so the fence would
  // refuse this if it came before the replay lookup.
  again.at = At(500);
  auto replay = Transition(again);
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(replay->revision, 2u);
  // The text given first is returned, not the one in this repetition.
  EXPECT_EQ(replay->result_json, R"({"sent":true})");

  // The lease no longer matches here either, yet the answer is a conflict: the fingerprint is
  // compared as part of the lookup, ahead of the fence.
  auto conflict = Transition(Sending("c1", "f2"));
  EXPECT_EQ(Message(conflict), kConflict);
  EXPECT_EQ(EventLog("w1").size(), 1u);
  EXPECT_EQ(StoredHandoff().revision, 2u);
}

// Each case breaks one condition on the row or on the request. Besides the error, the row must be
// unchanged and no event recorded.
TEST_P(AgentFencedTransitionTest, RefusesLostLeasesAndStaleRows) {
  struct Case {
    std::string name;
    std::function<void(AgentWorkflowHandoffModel*)> row;
    std::function<void(internal::FencedTransition*)> transition;
    std::string want;
  };
  // A null function leaves that side as it is. In "lease ran out" the time equals the lease end,
  // which already counts as expired; in "no lease" owner and token still match, so only the
  // missing end refuses it.
  const Case cases[] = {
      {"another token", nullptr, [](auto* t) { t->lease_token = 2; }, kFence},
      {"another owner", nullptr, [](auto* t) { t->lease_owner = "intruder"; }, kFence},
      {"lease ran out", nullptr, [](auto* t) { t->at = At(100); }, kFence},
      {"no lease", [](auto* h) { h->lease_until.reset(); }, nullptr, kFence},
      {"another revision", nullptr, [](auto* t) { t->expected_revision = 2; }, kStale},
      {"another status", [](auto* h) { h->status = "pending"; }, nullptr, kStale},
      // Trimmed for the checks, but the guarded update compares them as given.
      {"padded status", nullptr, [](auto* t) { t->expected_state = " leased "; }, kStale},
      {"padded owner", nullptr, [](auto* t) { t->lease_owner = " worker"; }, kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case seeds the handoff under the same id h1, so the previous one has to go first.
    Exec("DELETE FROM agent_workflow_handoffs");
    AgentWorkflowHandoffModel row = LeasedHandoff();
    if (c.row) c.row(&row);
    Seed(row);
    internal::FencedTransition t = Sending();
    if (c.transition) c.transition(&t);
    auto result = Transition(t);
    EXPECT_EQ(Message(result), c.want);
    EXPECT_EQ(StoredHandoff().revision, 1u);
    // Compared with the seeded status and not with "leased", because one case seeds "pending".
    EXPECT_EQ(StoredHandoff().status, row.status);
  }
  // Checked once after the loop: no case deletes events, so one written by an earlier case would
  // still show.
  EXPECT_TRUE(EventLog("w1").empty());
}

// The seeded row would accept the unchanged transition, so each refusal is due to the changed
// field. The state pair is refused by the kind's allowed function, the others by the general
// checks before it.
TEST_P(AgentFencedTransitionTest, RefusesIncompleteTransitionsBeforeReadingTheRow) {
  Seed(LeasedHandoff());
  struct Case {
    std::string name;
    std::function<void(internal::FencedTransition*)> change;
  };
  const Case cases[] = {
      {"token 0", [](auto* t) { t->lease_token = 0; }},
      {"blank fingerprint", [](auto* t) { t->command_fingerprint = " "; }},
      {"revision 0", [](auto* t) { t->expected_revision = 0; }},
      {"zero time", [](auto* t) { t->at = Time(); }},
      {"pair not allowed", [](auto* t) { t->next_state = "started"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::FencedTransition t = Sending();
    c.change(&t);
    EXPECT_EQ(Message(Transition(t)), kIncomplete);
  }
  // Still at the seeded revision after all cases, so none of them reached the update.
  EXPECT_EQ(StoredHandoff().revision, 1u);
}

// Parameterised tests run only once instantiated; the last argument names each engine's run in the
// test output.
INSTANTIATE_TEST_SUITE_P(Engines, AgentWorkflowEventTest, projects::testing::kEngines,
                         projects::testing::EngineName);
// Each fixture needs its own instantiation, even with the same list of engines.
INSTANTIATE_TEST_SUITE_P(Engines, AgentFencedTransitionTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::execution_tests
