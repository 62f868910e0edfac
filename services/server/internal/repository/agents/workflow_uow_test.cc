// The workflow unit of work on both engines: envelopes, replacements and terminations move
// the session's control row by compare-and-swap, replay a repeated command without writing,
// and end what is still open of the workflow they finish while finished rows stay as they
// are.
#include "services/server/internal/repository/agents/workflow_uow.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"
#include "services/server/internal/repository/agents/selection_test_support.h"

namespace pluvo::repository::agents::uow_tests {
namespace {

using testing::At;
using testing::kConflict;
using testing::kIncomplete;
using testing::kStale;
using testing::Message;

// Builds a valid envelope whose nested ids all derive from the workflow id: "w1" gives "w1-root",
// "w1-inv" and "w1-run". The top-level ids, command id and fingerprint carry blanks on both sides,
// so each test that uses the helper also shows that they are trimmed: " fp-c1 " has to be stored
// as "fp-c1".
AgentWorkflowEnvelopeInput Envelope(const std::string& command, const std::string& workflow,
                                    const std::string& session = "s1") {
  AgentWorkflowEnvelopeInput in{.project_id = " p1 ",
                                .session_id = " " + session + " ",
                                .command_id = " " + command + " ",
                                .command_fingerprint = " fp-" + command + " "};
  // The nested records stay unpadded because they are compared and stored as given. A blank here
  // would make the input incomplete, as the "padded workflow project" case shows.
  in.workflow = {.project_id = "p1",
                 .id = workflow,
                 .session_id = session,
                 .root_task_id = workflow + "-root",
                 .goal_json = R"({"goal":"g"})",
                 .goal_version = 1};
  // The current invocation is left unset, so the unit of work has to fill in the root invocation's
  // id.
  in.root_task = {.project_id = "p1",
                  .id = workflow + "-root",
                  .workflow_id = workflow,
                  .role = "root",
                  .name = "root"};
  in.root_invocation = {.project_id = "p1",
                        .id = workflow + "-inv",
                        .workflow_id = workflow,
                        .task_id = workflow + "-root",
                        .run_id = workflow + "-run"};
  return in;
}

// The session pointer as stored. Both ids are nullable: no active means that no workflow is
// running, no pending means that no final delivery is waiting. The revision is the value that the
// compare-and-swap moves.
struct Control {
  std::optional<std::string> active, pending;
  int64_t revision = 0;

  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("active_workflow_id", &Control::active),
                           sqldb::Col("pending_final_delivery_id", &Control::pending),
                           sqldb::Col("revision", &Control::revision));
  }
};

class AgentWorkflowUnitOfWorkTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, and a skip does not
    // stop this one either. Both are checked here, before the store handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx_, *db_, "s1", "p1", "acct"));
    uow_ = std::make_unique<AgentWorkflowUnitOfWork>(db_);
  }
  void TearDown() override {
    // The unit of work shares ownership of the database handle, so it is released before the base
    // fixture takes the store down.
    uow_.reset();
    ExecutionStoreTest::TearDown();
  }

  // A failed read is recorded as a test failure and answers an empty Control, so that callers can
  // use the value without a check of their own. The project is fixed to p1.
  Control ControlRow(const std::string& session = "s1") {
    auto row = db_->Get<Control>(ctx_,
                                 "SELECT active_workflow_id, pending_final_delivery_id, revision "
                                 "FROM agent_session_control WHERE project_id = 'p1' AND "
                                 "session_id = ?",
                                 session);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : Control{};
  }
  // Every row count of the tables the unit of work writes, to show that a call wrote nothing.
  std::vector<int64_t> Counts() {
    // The order of the tables matters to callers: Counts()[0] is the number of workflows. A count
    // that fails becomes -1, which no real count can equal.
    std::vector<int64_t> out;
    for (const char* table :
         {"agent_workflows", "agent_tasks", "agent_invocations", "agent_workflow_events",
          "agent_root_final_deliveries", "agent_workflow_handoffs"}) {
      auto n = db_->Get<int64_t>(ctx_, std::string("SELECT COUNT(*) FROM ") + table);
      PLUVO_EXPECT_OK(n);
      out.push_back(n.ok() ? *n : -1);
    }
    // The control revision goes last, so that a moved pointer shows even when no row was added.
    // Updates in place of other rows don't show in these numbers; tests that care about them read
    // the rows as well.
    out.push_back(ControlRow().revision);
    return out;
  }
  void CreateActive(const std::string& workflow) {
    // The command id gets a "create-" prefix, which keeps it apart from ids such as "r1" and "t1"
    // that the tests use for their own commands.
    auto created = uow_->CreateWorkflowEnvelope(ctx_, Envelope("create-" + workflow, workflow));
    PLUVO_ASSERT_OK(created);
    ASSERT_TRUE(created->applied);
  }

  std::unique_ptr<AgentWorkflowUnitOfWork> uow_;
};

TEST_P(AgentWorkflowUnitOfWorkTest, EnvelopeActivatesTheWorkflowOnceAndReplaysIt) {
  // Without a control row there is no pointer to move. The next call uses the same command and
  // workflow ids and is applied, so the refused one must have left nothing behind.
  EXPECT_EQ(Message(uow_->CreateWorkflowEnvelope(ctx_, Envelope("c1", "w1", "no-session"))),
            kStale);

  auto created = uow_->CreateWorkflowEnvelope(ctx_, Envelope("c1", "w1"));
  PLUVO_ASSERT_OK(created);
  EXPECT_TRUE(created->applied);
  EXPECT_EQ(created->workflow_id, "w1");
  EXPECT_EQ(created->root_task_id, "w1-root");
  EXPECT_EQ(created->invocation_id, "w1-inv");
  EXPECT_EQ(created->run_id, "w1-run");
  Control control = ControlRow();
  EXPECT_EQ(control.active, "w1");
  EXPECT_EQ(control.revision, 1);
  EXPECT_EQ(StoredWorkflow("w1").status, "active");
  EXPECT_EQ(StoredTask("w1-root").current_invocation_id, "w1-inv");
  // The event id is computed from the project, the workflow and the command id behind a prefix for
  // the kind of command. A repeat can therefore find its event again, and the
  // "workflow-terminate:" prefix keeps a termination with the same command id on a different key.
  const std::string event_id = internal::CommandResultEventID("p1", "w1", "workflow-envelope:c1");
  EXPECT_EQ(EventLog("w1"), (std::vector<std::string>{event_id + "@1"}));
  AgentWorkflowEventModel event =
      Stored<AgentWorkflowEventModel>("agent_workflow_events", event_id);
  EXPECT_EQ(event.event_type, "agent.workflow.envelope_created");
  // The payload keeps the four ids of the result. A replay decodes them from here, so this text is
  // a stored format that has to stay readable.
  EXPECT_EQ(
      event.payload_json,
      R"({"workflowId":"w1","rootTaskId":"w1-root","invocationId":"w1-inv","runId":"w1-run"})");
  EXPECT_EQ(event.payload_fingerprint, "fp-c1");
  EXPECT_EQ(event.command_result_revision, 1u);

  const std::vector<int64_t> before = Counts();
  auto replay = uow_->CreateWorkflowEnvelope(ctx_, Envelope("c1", "w1"));
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ((std::vector<std::string>{replay->workflow_id, replay->root_task_id,
                                      replay->invocation_id, replay->run_id}),
            (std::vector<std::string>{"w1", "w1-root", "w1-inv", "w1-run"}));
  EXPECT_EQ(Counts(), before);

  // Another command while w1 is active answers w1 and writes nothing.
  auto other = uow_->CreateWorkflowEnvelope(ctx_, Envelope("c2", "w2"));
  PLUVO_ASSERT_OK(other);
  // The answer names w1 and its run, not the w2 that was asked for. Counts covers the event table
  // too, so the unchanged numbers show that c2 was not recorded as a command either.
  EXPECT_FALSE(other->applied);
  EXPECT_EQ(other->workflow_id, "w1");
  EXPECT_EQ(other->run_id, "w1-run");
  EXPECT_EQ(Counts(), before);

  struct Case {
    std::string name;
    std::function<void(AgentWorkflowEnvelopeInput*)> change;
  };
  // Each case repeats c1 with one difference. A changed fingerprint is a conflict although the
  // records match, and a changed run id is one although the fingerprint matches. w1 is active all
  // the while, so the recorded command is compared before the active workflow could be given as
  // the answer.
  for (const Case& c : std::vector<Case>{
           {"fingerprint", [](auto* in) { in->command_fingerprint = "other"; }},
           {"run id", [](auto* in) { in->root_invocation.run_id = "other-run"; }},
       }) {
    SCOPED_TRACE(c.name);
    AgentWorkflowEnvelopeInput in = Envelope("c1", "w1");
    c.change(&in);
    EXPECT_EQ(Message(uow_->CreateWorkflowEnvelope(ctx_, in)), kConflict);
  }
  // The payload is still valid JSON but an array instead of an object. The replay fails on it,
  // which shows that it reads the stored result and does not rebuild it from the request.
  Exec("UPDATE agent_workflow_events SET payload_json = '[1]' WHERE id = ?", event_id);
  auto undecodable = uow_->CreateWorkflowEnvelope(ctx_, Envelope("c1", "w1"));
  EXPECT_TRUE(Message(undecodable).starts_with("decoding workflow envelope replay: "))
      << Message(undecodable);
  EXPECT_EQ(Counts(), before);
}

TEST_P(AgentWorkflowUnitOfWorkTest, EnvelopeChecksItsInputAndTheSessionPointer) {
  struct Case {
    std::string name;
    std::function<void(AgentWorkflowEnvelopeInput*)> change;
  };
  // Each case starts from a valid envelope and breaks one rule, so a refusal can only come from
  // that field. The records must agree with each other: a root task "x", for instance, no longer
  // matches the "w1-root" that the workflow and the invocation name.
  for (const Case& c : std::vector<Case>{
           {"blank command", [](auto* in) { in->command_id = " "; }},
           {"workflow of another session", [](auto* in) { in->workflow.session_id = "s2"; }},
           {"padded workflow project", [](auto* in) { in->workflow.project_id = " p1"; }},
           {"child root task", [](auto* in) { in->root_task.role = "child"; }},
           {"root task of another id", [](auto* in) { in->root_task.id = "x"; }},
           {"invocation of another task", [](auto* in) { in->root_invocation.task_id = "x"; }},
           {"invocation without run", [](auto* in) { in->root_invocation.run_id = ""; }},
       }) {
    SCOPED_TRACE(c.name);
    AgentWorkflowEnvelopeInput in = Envelope("c1", "w1");
    c.change(&in);
    EXPECT_EQ(Message(uow_->CreateWorkflowEnvelope(ctx_, in)), kIncomplete);
  }

  // A pending final delivery keeps a session without an active workflow from starting one.
  Exec(
      "UPDATE agent_session_control SET pending_final_delivery_id = 'd0' WHERE session_id = "
      "'s1'");
  EXPECT_EQ(Message(uow_->CreateWorkflowEnvelope(ctx_, Envelope("c1", "w1"))), kStale);
  EXPECT_EQ(Counts()[0], 0);

  // A root task that names its current invocation keeps it.
  PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx_, *db_, "s2", "p1", "acct"));
  AgentWorkflowEnvelopeInput named = Envelope("c1", "w2", "s2");
  // No invocation with this id is created in the test, yet the envelope is applied: a name that is
  // already set is stored as it stands.
  named.root_task.current_invocation_id = "earlier-inv";
  auto created = uow_->CreateWorkflowEnvelope(ctx_, named);
  PLUVO_ASSERT_OK(created);
  EXPECT_TRUE(created->applied);
  EXPECT_EQ(StoredTask("w2-root").current_invocation_id, "earlier-inv");
}

TEST_P(AgentWorkflowUnitOfWorkTest, RacingEnvelopesActivateOneWorkflow) {
  constexpr int kWriters = 4;
  {
    // Connections for every writer first, so that the envelopes overlap.
    std::latch held(kWriters);
    std::vector<std::thread> warm;
    for (int i = 0; i < kWriters; ++i) {
      warm.emplace_back([&] {
        // Each transaction stays open until all four have arrived, which takes four connections at
        // once. They are read-only because SQLite admits one writer at a time: write transactions
        // waiting on the latch inside could block one another for good.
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
  // Every slot starts as an error, so a writer that never stored its result fails the check below.
  // Each thread writes only its own index and the vector is not resized, so no lock is needed; the
  // results are read after the joins.
  std::vector<Result<AgentWorkflowEnvelopeResult>> results(kWriters, Error("not run"));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::string id = std::to_string(i);
      // Commands and workflow ids differ per writer, so none of the calls is a replay of another.
      // What they compete for is the control row of s1.
      results[i] = uow_->CreateWorkflowEnvelope(ctx_, Envelope("c" + id, "w" + id));
    });
  }
  for (std::thread& t : writers) t.join();
  int applied = 0;
  const std::optional<std::string> active = ControlRow().active;
  for (const auto& r : results) {
    PLUVO_ASSERT_OK(r);
    applied += r->applied ? 1 : 0;
    EXPECT_EQ(r->workflow_id, active) << "every envelope answers the one that won";
  }
  EXPECT_EQ(applied, 1);
  // One successful swap takes the revision to 1; a loser that had also moved the pointer would
  // leave it higher.
  EXPECT_EQ(ControlRow().revision, 1);
  EXPECT_EQ(Counts()[0], 1) << "the losers' workflows were rolled back";
}

// Builds a valid replacement of w1 by w2. The successor's records come from Envelope, whose
// command fields are dropped here. The default expected revision of 1 is that of a workflow just
// created.
AgentWorkflowReplaceInput Replace(const std::string& command, uint64_t expected = 1) {
  AgentWorkflowEnvelopeInput next = Envelope("unused", "w2");
  AgentWorkflowReplaceInput in{.project_id = "p1",
                               .session_id = "s1",
                               .predecessor_workflow_id = " w1 ",
                               .expected_predecessor_revision = expected,
                               .command_id = command,
                               .command_fingerprint = "fp-" + command,
                               .completed_at = At(70),
                               .successor_workflow = next.workflow,
                               .successor_root_task = next.root_task,
                               .successor_root_invocation = next.root_invocation};
  in.predecessor_final_delivery = {.project_id = "p1",
                                   .id = "d1",
                                   .session_id = "s1",
                                   .workflow_id = "w1",
                                   .root_task_id = "w1-root",
                                   .root_invocation_id = "w1-inv",
                                   .root_run_id = "w1-run",
                                   .message_event_id = "m1",
                                   .run_completed_event_id = "rc1"};
  // The handoff repeats the command id, the fingerprint and the ids of both sides. They have to
  // equal the values elsewhere in the input, so a test that changes one of them must change its
  // copy here too or the input is incomplete.
  in.handoff = {.project_id = "p1",
                .id = "h1",
                .session_id = "s1",
                .predecessor_workflow_id = "w1",
                .successor_workflow_id = "w2",
                .replace_command_id = command,
                .replace_command_fingerprint = "fp-" + command,
                .predecessor_final_delivery_id = "d1",
                .successor_root_task_id = "w2-root",
                .successor_invocation_id = "w2-inv",
                .successor_run_id = "w2-run"};
  return in;
}

// w1 active with a finished and a running child task, a pending and a decided selection, an
// open and an acknowledged continuation and a plain event.
class AgentWorkflowCascadeTest : public AgentWorkflowUnitOfWorkTest {
 protected:
  void SetUp() override {
    AgentWorkflowUnitOfWorkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateActive("w1");
    // The finished task carries the time At(5), which differs from the times the commands use, so
    // a cascade that touched it would show.
    AgentTaskModel done = testing::Task("t-done", "w1");
    done.status = "completed";
    done.updated_at = At(5);
    done.completed_at = At(5);
    Seed(done);
    AgentTaskModel running = testing::Task("t-run", "w1");
    running.status = "running";
    // A current invocation is set so that the cascade has something to clear.
    running.current_invocation_id = "inv-run";
    Seed(running);
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"sel-pending", "pending"}, {"sel-decided", "decided"}}) {
      AgentSelectionModel card = testing::PendingCard("p1", id, "s1");
      card.workflow_id = "w1";
      card.status = status;
      PLUVO_ASSERT_OK(testing::SeedSelection(ctx_, *db_, card));
    }
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"c-open", "leased"}, {"c-acked", "acked"}}) {
      AgentWorkflowEventModel e = testing::Event(id, "w1", id);
      e.delivery_id = id;
      e.delivery_status = status;
      // The token starts at 4 on both continuations, so that the raised token of the discarded one
      // can be told from the untouched token of the acknowledged one.
      e.lease_token = 4;
      PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, e));
    }
    PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, testing::Event("plain", "w1", "plain")));
  }

  AgentSelectionModel StoredSelection(const std::string& id) {
    return Stored<AgentSelectionModel>("agent_selections", id);
  }
  AgentWorkflowEventModel StoredEvent(const std::string& id) {
    return Stored<AgentWorkflowEventModel>("agent_workflow_events", id);
  }

  // What a cascade over w1 with the reason leaves behind.
  void ExpectCascaded(const std::string& reason, const std::string& version, Time at) {
    AgentTaskModel done = StoredTask("t-done");
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.revision, 1u);
    EXPECT_EQ(done.updated_at, At(5));
    EXPECT_EQ(done.completed_at, At(5));
    EXPECT_EQ(done.last_error_code, "");
    // The root task was never finished, so it is cancelled along with the running child. Both go
    // from revision 1 to 2. They end as "cancelled" even when the workflow itself ends as
    // "completed".
    for (const std::string id : {"t-run", "w1-root"}) {
      SCOPED_TRACE(id);
      AgentTaskModel task = StoredTask(id);
      EXPECT_EQ(task.status, "cancelled");
      EXPECT_EQ(task.revision, 2u);
      EXPECT_EQ(task.current_invocation_id, std::nullopt);
      EXPECT_EQ(task.last_error_code, reason);
      EXPECT_EQ(task.completed_at, at);
    }
    AgentSelectionModel superseded = StoredSelection("sel-pending");
    EXPECT_EQ(superseded.status, "superseded");
    EXPECT_EQ(superseded.superseded_reason, reason);
    EXPECT_EQ(superseded.superseded_by_version, version);
    EXPECT_EQ(superseded.superseded_at, at);
    EXPECT_EQ(StoredSelection("sel-decided").status, "decided");
    AgentWorkflowEventModel open = StoredEvent("c-open");
    EXPECT_EQ(open.delivery_status, "discarded");
    EXPECT_EQ(open.discard_reason, reason);
    EXPECT_EQ(open.discarded_at, at);
    // Discarding raises the token from 4 to 5, so a holder of the old lease no longer has the
    // current token.
    EXPECT_EQ(open.lease_token, 5u);
    AgentWorkflowEventModel acked = StoredEvent("c-acked");
    EXPECT_EQ(acked.delivery_status, "acked");
    EXPECT_EQ(acked.lease_token, 4u);
    EXPECT_EQ(StoredEvent("plain").delivery_status, std::nullopt);
  }
};

TEST_P(AgentWorkflowCascadeTest, ReplaceHandsTheSessionToTheSuccessor) {
  AgentWorkflowReplaceInput in = Replace("r1");
  // The time is given with an offset on purpose: 14:30:00.25 at +02:00 is 12:30:00.25 in UTC, the
  // value expected in all the rows below.
  auto local = ParseRFC3339("2026-03-01T14:30:00.25+02:00");
  PLUVO_ASSERT_OK(local);
  in.completed_at = *local;
  auto replaced = uow_->ReplaceWorkflow(ctx_, in);
  PLUVO_ASSERT_OK(replaced);
  EXPECT_TRUE(replaced->applied);
  EXPECT_EQ(
      (std::vector<std::string>{replaced->successor_workflow_id, replaced->successor_root_task_id,
                                replaced->successor_root_invocation_id, replaced->successor_run_id,
                                replaced->handoff_id, replaced->predecessor_final_delivery_id}),
      (std::vector<std::string>{"w2", "w2-root", "w2-inv", "w2-run", "h1", "d1"}));

  const Time utc = *ParseRFC3339("2026-03-01T12:30:00.25Z");
  AgentWorkflowModel predecessor = StoredWorkflow("w1");
  EXPECT_EQ(predecessor.status, "cancelled");
  EXPECT_EQ(predecessor.revision, 2u);
  EXPECT_EQ(predecessor.completed_at, utc);
  EXPECT_EQ(predecessor.updated_at, utc);
  // On SQLite the raw column text is checked as well, since a comparison of parsed times would
  // also pass if the text had kept the +02:00 offset.
  if (GetParam() == projects::testing::TestEngine::kSQLite) {
    auto text = db_->Get<std::string>(
        ctx_, "SELECT CAST(completed_at AS TEXT) FROM agent_workflows WHERE id = 'w1'");
    PLUVO_ASSERT_OK(text);
    EXPECT_TRUE(text->find("12:30:00.25") != std::string::npos) << *text;
  }
  ExpectCascaded("workflow_replaced", "1", utc);

  EXPECT_EQ(StoredWorkflow("w2").status, "active");
  EXPECT_EQ(StoredTask("w2-root").current_invocation_id, "w2-inv");
  EXPECT_EQ(StoredInvocation("w2-inv").run_id, "w2-run");
  EXPECT_EQ(Stored<AgentRootFinalDeliveryModel>("agent_root_final_deliveries", "d1").phase,
            "pending");
  EXPECT_EQ(Stored<AgentWorkflowHandoffModel>("agent_workflow_handoffs", "h1").status, "pending");
  Control control = ControlRow();
  EXPECT_EQ(control.active, "w2");
  EXPECT_EQ(control.pending, "d1");
  // Creating w1 made the revision 1 and the replacement makes it 2.
  EXPECT_EQ(control.revision, 2);

  // Repeated after the session moved on, the command still answers its handoff.
  Exec("UPDATE agent_session_control SET pending_final_delivery_id = NULL, revision = 7");
  const std::vector<int64_t> before = Counts();
  // By now w1 is cancelled at revision 2 and the session points at w2, so as a new command this
  // would be stale. It is answered from the handoff row before those checks.
  auto replay = uow_->ReplaceWorkflow(ctx_, Replace("r1"));
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(replay->handoff_id, "h1");
  EXPECT_EQ(replay->successor_run_id, "w2-run");
  EXPECT_EQ(Counts(), before);
  AgentWorkflowReplaceInput other_run = Replace("r1");
  // The run id is changed in both places to keep the input consistent. Changed in one place only,
  // it would be refused as incomplete and never reach the comparison with the recorded command.
  other_run.successor_root_invocation.run_id = "w3-run";
  other_run.handoff.successor_run_id = "w3-run";
  EXPECT_EQ(Message(uow_->ReplaceWorkflow(ctx_, other_run)), kConflict);
}

TEST_P(AgentWorkflowCascadeTest, ReplaceRefusesBadInputAndAMovedPointer) {
  struct Case {
    std::string name;
    std::function<void(AgentWorkflowReplaceInput*)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"goal version 0", [](auto* in) { in->successor_workflow.goal_version = 0; }},
           {"goal version 2", [](auto* in) { in->successor_workflow.goal_version = 2; }},
           {"blank goal", [](auto* in) { in->successor_workflow.goal_json = " \n"; }},
           {"no expected revision", [](auto* in) { in->expected_predecessor_revision = 0; }},
           {"delivery of another workflow",
            [](auto* in) { in->predecessor_final_delivery.workflow_id = "w9"; }},
           {"handoff of another command", [](auto* in) { in->handoff.replace_command_id = "x"; }},
           {"handoff of another run", [](auto* in) { in->handoff.successor_run_id = "x"; }},
       }) {
    SCOPED_TRACE(c.name);
    AgentWorkflowReplaceInput in = Replace("r1");
    c.change(&in);
    EXPECT_EQ(Message(uow_->ReplaceWorkflow(ctx_, in)), kIncomplete);
  }

  const std::vector<int64_t> before = Counts();
  // w1 is at revision 1, so expecting 2 is stale.
  EXPECT_EQ(Message(uow_->ReplaceWorkflow(ctx_, Replace("r1", 2))), kStale);
  // The predecessor is active at the expected revision but the session points elsewhere.
  Exec("UPDATE agent_session_control SET active_workflow_id = 'w9'");
  EXPECT_EQ(Message(uow_->ReplaceWorkflow(ctx_, Replace("r1"))), kStale);
  // The pointer is back on w1, which leaves the pending delivery as the only reason to refuse: the
  // session has room for one, and d1 would displace d0.
  Exec(
      "UPDATE agent_session_control SET active_workflow_id = 'w1', "
      "pending_final_delivery_id = 'd0'");
  EXPECT_EQ(Message(uow_->ReplaceWorkflow(ctx_, Replace("r1"))), kStale);
  EXPECT_EQ(Counts(), before);
  // Counts can't show a changed status, so the rows that a cascade would have updated are read one
  // by one.
  EXPECT_EQ(StoredWorkflow("w1").status, "active");
  EXPECT_EQ(StoredTask("t-run").status, "running");
  EXPECT_EQ(StoredSelection("sel-pending").status, "pending");
}

AgentWorkflowTerminateInput Terminate(const std::string& command, const std::string& status,
                                      uint64_t expected = 1) {
  return {.project_id = "p1",
          .session_id = "s1",
          .workflow_id = "w1",
          .expected_revision = expected,
          .command_id = command,
          .command_fingerprint = "fp-" + command,
          .terminal_status = status,
          .reason = " user_stopped ",
          .completed_at = At(80)};
}

TEST_P(AgentWorkflowCascadeTest, TerminateEndsTheWorkflowAndKeepsThePendingDelivery) {
  // The status is matched by exact case, so "Completed" is refused, while the padded " completed "
  // further down is trimmed and accepted. These refusals record nothing, which leaves t1 free for
  // the real call.
  for (const std::string status : {"Completed", "done", ""}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(Message(uow_->TerminateWorkflow(ctx_, Terminate("t1", status))), kIncomplete);
  }
  AgentWorkflowTerminateInput no_time = Terminate("t1", "failed");
  // A default Time counts as no completion time.
  no_time.completed_at = Time();
  EXPECT_EQ(Message(uow_->TerminateWorkflow(ctx_, no_time)), kIncomplete);
  AgentWorkflowTerminateInput no_reason = Terminate("t1", "failed");
  no_reason.reason = " ";
  EXPECT_EQ(Message(uow_->TerminateWorkflow(ctx_, no_reason)), kIncomplete);

  // Unlike creating or replacing, terminating is allowed while a delivery is pending, and d0 must
  // still be there afterwards.
  Exec("UPDATE agent_session_control SET pending_final_delivery_id = 'd0'");
  auto ended = uow_->TerminateWorkflow(ctx_, Terminate("t1", " completed "));
  PLUVO_ASSERT_OK(ended);
  EXPECT_TRUE(ended->applied);
  EXPECT_EQ(ended->workflow_id, "w1");
  EXPECT_EQ(ended->revision, 2u);
  AgentWorkflowModel workflow = StoredWorkflow("w1");
  EXPECT_EQ(workflow.status, "completed");
  EXPECT_EQ(workflow.revision, 2u);
  EXPECT_EQ(workflow.completed_at, At(80));
  // The reason arrives as " user_stopped " and is stored trimmed. With no successor, the
  // superseding version stays empty.
  ExpectCascaded("user_stopped", "", At(80));
  Control control = ControlRow();
  EXPECT_EQ(control.active, std::nullopt);
  EXPECT_EQ(control.pending, "d0");
  EXPECT_EQ(control.revision, 2);
  const std::string event_id = internal::CommandResultEventID("p1", "w1", "workflow-terminate:t1");
  AgentWorkflowEventModel event = StoredEvent(event_id);
  EXPECT_EQ(event.event_type, "agent.workflow.terminated");
  EXPECT_EQ(event.payload_json, R"({"workflowId":"w1","revision":2})");
  EXPECT_EQ(event.command_result_revision, 2u);

  // A repeat answers the first call's revision even after the workflow changed.
  Exec("UPDATE agent_workflows SET revision = 9 WHERE id = 'w1'");
  const std::vector<int64_t> before = Counts();
  auto replay = uow_->TerminateWorkflow(ctx_, Terminate("t1", "completed"));
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(replay->revision, 2u);
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(Message(uow_->TerminateWorkflow(ctx_,
                                            [] {
                                              AgentWorkflowTerminateInput in =
                                                  Terminate("t1", "completed");
                                              in.command_fingerprint = "other";
                                              return in;
                                            }())),
            kConflict);
  // The workflow is no longer the session's active one.
  EXPECT_EQ(Message(uow_->TerminateWorkflow(ctx_, Terminate("t2", "failed", 9))), kStale);
  EXPECT_EQ(Counts(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentWorkflowUnitOfWorkTest, projects::testing::kEngines,
                         projects::testing::EngineName);
// A derived fixture forms a suite of its own, and its TEST_P bodies run only when that suite is
// instantiated too.
INSTANTIATE_TEST_SUITE_P(Engines, AgentWorkflowCascadeTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::uow_tests
