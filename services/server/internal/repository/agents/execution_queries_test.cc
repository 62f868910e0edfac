// Root proposals, point lookups and the recovery listing of the execution store, on both
// engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"

namespace pluvo::repository::agents::query_tests {
namespace {

using testing::At;
using testing::kConflict;
using testing::kIncomplete;
using testing::Message;
using testing::Workflow;

// Builds a proposal that passes validation. The fingerprint follows from the command, so
// Proposal("rp1", "c1") and Proposal("rp2", "c1") both carry "fp-c1" and differ in their id alone,
// which is what a repeat looks like. Status and proposal time are left unset for the store to
// fill. The payload has a blank after its colon, and the white space case below relies on it.
AgentRootProposalModel Proposal(const std::string& id, const std::string& command) {
  return {.project_id = "p1",
          .id = id,
          .workflow_id = "w1",
          .command_id = command,
          .command_fingerprint = "fp-" + command,
          .action = "add_task",
          .payload_json = R"({"task": "x"})",
          .authenticated_origin_json = R"({"task":"t1"})",
          .origin_root_invocation_id = "i-root",
          .proposer_task_id = "t1",
          .expected_goal_version = 1};
}

// Runs against the engine given as the test parameter, with workflow w1 already stored so that
// proposals, events and deliveries have a workflow to name.
class AgentExecutionQueryTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function alone, so without
    // this check the seeding would go on against a store that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(Workflow("w1"));
  }
};

// Follows one command through its three outcomes: the first call inserts, an equal repeat answers
// the stored row, and a differing repeat is a conflict. Input that is not acceptable at all comes
// last, under a command not used before.
TEST_P(AgentExecutionQueryTest, RecordsAProposalOncePerCommand) {
  AgentRootProposalModel given = Proposal(" rp1 ", " c1 ");
  // Set by hand because the helper would give "fp- c1 ", whose inner blank no trimming removes. "
  // fp-c1 " trims to "fp-c1", the value the repeat below brings.
  given.command_fingerprint = " fp-c1 ";
  given.workflow_id = " w1 ";
  given.origin_root_invocation_id = " i-root ";
  // A blank status counts as "pending". This is the one leniency on status: the padded " pending "
  // further down is refused.
  given.status = " ";
  given.proposed_at = At(5);
  auto first = store_->CreateRootProposal(ctx_, given);
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->inserted);
  AgentRootProposalModel stored = Stored<AgentRootProposalModel>("agent_root_proposals", "rp1");
  EXPECT_EQ(stored.command_id, "c1");
  EXPECT_EQ(stored.workflow_id, "w1");
  EXPECT_EQ(stored.origin_root_invocation_id, "i-root");
  EXPECT_EQ(stored.status, "pending");
  // The payload is kept byte for byte, with its inner blank, since later repeats are compared with
  // this text.
  EXPECT_EQ(stored.payload_json, R"({"task": "x"})");

  // The same command under a new id answers the first proposal and writes nothing.
  AgentRootProposalModel repeat = Proposal("rp2", "c1");
  // The time is not part of what makes two commands equal, so this still counts as a repeat, and
  // the answer carries the stored At(5) instead of At(9).
  repeat.proposed_at = At(9);
  auto replay = store_->CreateRootProposal(ctx_, repeat);
  PLUVO_ASSERT_OK(replay);
  EXPECT_FALSE(replay->inserted);
  EXPECT_EQ(replay->proposal.id, "rp1");
  EXPECT_EQ(replay->proposal.proposed_at, At(5));
  EXPECT_TRUE(IsRecordNotFound(store_->GetRootProposal(ctx_, "p1", "rp2").error()));

  struct Case {
    std::string name;
    std::function<void(AgentRootProposalModel*)> change;
  };
  // Each case changes one field of the command stored above, and one difference is enough for a
  // conflict. Payloads are compared as text, so equal JSON with other spacing differs. Absent and
  // zero are different values too: the stored goal version is 1 and the stored plan version is
  // unset, so neither a missing goal version nor a plan version of 0 matches.
  for (const Case& c : std::vector<Case>{
           {"fingerprint", [](auto* p) { p->command_fingerprint = "other"; }},
           {"payload white space", [](auto* p) { p->payload_json = R"({"task":"x"})"; }},
           {"action", [](auto* p) { p->action = "remove_task"; }},
           {"origin", [](auto* p) { p->authenticated_origin_json = "{}"; }},
           {"proposer invocation", [](auto* p) { p->proposer_invocation_id = "i2"; }},
           {"goal version absent", [](auto* p) { p->expected_goal_version.reset(); }},
           {"plan version 0", [](auto* p) { p->expected_plan_version = 0; }},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh proposal for each case keeps the change of one case out of the next.
    AgentRootProposalModel p = Proposal("rp3", "c1");
    c.change(&p);
    EXPECT_EQ(Message(store_->CreateRootProposal(ctx_, p)), kConflict);
  }

  // These must fail on their content alone. Nothing is stored under c4 or rp4, so no earlier row
  // could answer them or turn the result into a conflict.
  for (const Case& c : std::vector<Case>{
           {"status", [](auto* p) { p->status = "committed"; }},
           {"padded status", [](auto* p) { p->status = " pending "; }},
           {"empty origin", [](auto* p) { p->authenticated_origin_json = ""; }},
           {"blank payload", [](auto* p) { p->payload_json = " "; }},
           {"blank action", [](auto* p) { p->action = ""; }},
           {"blank origin invocation", [](auto* p) { p->origin_root_invocation_id = " "; }},
           {"blank command", [](auto* p) { p->command_id = ""; }},
           {"blank id", [](auto* p) { p->id = ""; }},
       }) {
    SCOPED_TRACE(c.name);
    AgentRootProposalModel p = Proposal("rp4", "c4");
    c.change(&p);
    EXPECT_EQ(Message(store_->CreateRootProposal(ctx_, p)), kIncomplete);
  }
}

TEST_P(AgentExecutionQueryTest, ListsPendingProposalsOfTheRootInOrder) {
  auto none = store_->ListPendingRootProposals(ctx_, "p1", "w1", "i-root");
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  struct Row {
    std::string id, origin;
    Time at;
  };
  // "c" is inserted third but has an earlier time than "a" and "b", so insertion order would give
  // the wrong answer. "other" is the oldest of all at At(0) and would head the list if the
  // invocation were not filtered on.
  for (const Row& r : std::vector<Row>{{"b", "i-root", At(2)},
                                       {"a", "i-root", At(2)},
                                       {"c", "i-root", At(1)},
                                       {"other", "i-other", At(0)}}) {
    // Each row needs its own command id, or the second insert would be taken for a repeat of the
    // first and refused as a conflict.
    AgentRootProposalModel p = Proposal(r.id, "cmd-" + r.id);
    p.origin_root_invocation_id = r.origin;
    p.proposed_at = r.at;
    PLUVO_ASSERT_OK(store_->CreateRootProposal(ctx_, p));
  }
  // Done in SQL because CreateRootProposal refuses a proposal that arrives as "committed".
  Exec("UPDATE agent_root_proposals SET status = 'committed' WHERE id = 'b'");
  // "d" brings no time of its own. Its place at the end of the expected list shows that it was
  // given one later than At(2).
  PLUVO_ASSERT_OK(store_->CreateRootProposal(ctx_, Proposal("d", "cmd-d")));
  auto listed = store_->ListPendingRootProposals(ctx_, " p1 ", " w1 ", " i-root ");
  PLUVO_ASSERT_OK(listed);
  std::vector<std::string> ids;
  for (const AgentRootProposalModel& p : *listed) ids.push_back(p.id);
  // "b" is missing because it is committed, "other" because it answers another invocation.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "d"}));
}

// Lookups must find rows under padded keys, and must report a miss with the storage layer's own
// error, unchanged.
TEST_P(AgentExecutionQueryTest, PointLookupsMissWithTheStorageError) {
  AgentRootFinalDeliveryModel delivery{.project_id = "p1",
                                       .id = "d1",
                                       .session_id = "s1",
                                       .workflow_id = "w1",
                                       .root_invocation_id = "i1",
                                       .message_event_id = "m1",
                                       .run_completed_event_id = "rc1"};
  Seed(delivery, "agent_root_final_deliveries");
  auto found = store_->GetRootFinalDelivery(ctx_, " p1 ", " s1 ", " d1 ");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->root_invocation_id, "i1");
  auto workflow = store_->GetWorkflow(ctx_, "p1", " w1 ");
  PLUVO_ASSERT_OK(workflow);
  EXPECT_EQ(workflow->status, "active");

  struct Case {
    std::string name;
    Error err;
  };
  // The first two rows exist but are asked for under the wrong session or project, so the scope
  // has to be part of the key. The others were never stored: "i1" appears in the delivery, yet no
  // invocation row has that id. All the lookups run while this list is built, before the first
  // check.
  for (const Case& c : std::vector<Case>{
           {"delivery of another session",
            store_->GetRootFinalDelivery(ctx_, "p1", "s2", "d1").error()},
           {"workflow of another project", store_->GetWorkflow(ctx_, "p2", "w1").error()},
           {"task", store_->GetTask(ctx_, "p1", "t1").error()},
           {"invocation", store_->GetInvocation(ctx_, "p1", "i1").error()},
           {"artifact", store_->GetArtifact(ctx_, "p1", "a1").error()},
           {"event", store_->GetWorkflowEvent(ctx_, "p1", "e1").error()},
           {"handoff", store_->GetWorkflowHandoff(ctx_, "p1", "s1", "h1").error()},
           {"queued input", store_->GetQueuedInput(ctx_, "p1", "s1", "q1").error()},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsRecordNotFound(c.err)) << Message(c.err);
    // Compares the text as well, so a lookup that puts its own context in front of the error fails
    // here even if the check above still recognises the kind.
    EXPECT_EQ(Message(c.err), Message(sqldb::ErrRecordNotFound())) << "not wrapped";
  }
}

// Stores rows in finished and unfinished states for each of the record kinds, then checks which
// ones the listing keeps and in what order.
TEST_P(AgentExecutionQueryTest, ListsRecoverableWork) {
  // A project with nothing unfinished answers five empty lists.
  AddProject("p2");
  auto empty = store_->ListRecoverable(ctx_, "p2");
  PLUVO_ASSERT_OK(empty);
  EXPECT_TRUE(empty->active_workflows.empty());
  EXPECT_TRUE(empty->continuations.empty());
  EXPECT_TRUE(empty->publishable_root_final_deliveries.empty());
  EXPECT_TRUE(empty->failed_root_final_deliveries.empty());
  EXPECT_TRUE(empty->workflow_handoffs.empty());

  // w1 of the fixture was created at At(0).
  int n = 0;
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"w-late", "active"}, {"w-done", "completed"}}) {
    AgentWorkflowModel w = Workflow(id);
    w.status = status;
    // The counter moves only for "w-done", which gets At(1). The rows after it count on from
    // there: events At(2) to At(6), deliveries At(7) to At(10), handoffs At(11) to At(17).
    // "w-late" gets At(50), so it must come after w1 at At(0).
    w.created_at = At(id == "w-late" ? 50 : ++n);
    Seed(w);
  }
  for (const auto& [id, status] :
       std::vector<std::pair<std::string, std::string>>{{"c-pending", "pending"},
                                                        {"c-leased", "leased"},
                                                        {"c-delivered", "delivered"},
                                                        {"c-acked", "acked"},
                                                        {"c-discarded", "discarded"}}) {
    AgentWorkflowEventModel e = testing::Event(id, "w1", id);
    // The delivery id is what makes an event a continuation. "plain" below has none and must stay
    // out of the list.
    e.delivery_id = id;
    e.delivery_status = status;
    e.created_at = At(++n);
    PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, e));
  }
  PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, testing::Event("plain", "w1", "plain")));
  for (const auto& [id, phase] :
       std::vector<std::pair<std::string, std::string>>{{"d-pending", "pending"},
                                                        {"d-journaled", "journaled"},
                                                        {"d-published", "published"},
                                                        {"d-failed", "failed"}}) {
    Seed(AgentRootFinalDeliveryModel{.project_id = "p1",
                                     .id = id,
                                     .session_id = "s1",
                                     .workflow_id = "w1",
                                     .root_invocation_id = "i-" + id,
                                     .message_event_id = "m-" + id,
                                     .run_completed_event_id = "rc-" + id,
                                     .phase = phase,
                                     .created_at = At(++n)},
         "agent_root_final_deliveries");
  }
  for (const std::string status :
       {"pending", "leased", "sending", "unknown", "started", "cancelled", "failed_definite"}) {
    Seed(AgentWorkflowHandoffModel{.project_id = "p1",
                                   .id = "h-" + status,
                                   .session_id = "s1",
                                   .predecessor_workflow_id = "w1",
                                   .successor_workflow_id = "w2",
                                   .replace_command_id = "r-" + status,
                                   .status = status,
                                   .created_at = At(++n)});
  }

  auto state = store_->ListRecoverable(ctx_, " p1 ");
  PLUVO_ASSERT_OK(state);
  // Reduces a list of any row type to its ids without sorting, so the comparisons below check the
  // order too.
  auto ids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids(state->active_workflows), (std::vector<std::string>{"w1", "w-late"}));
  EXPECT_EQ(ids(state->continuations),
            (std::vector<std::string>{"c-pending", "c-leased", "c-delivered"}));
  // Unfinished deliveries are split in two: "failed" has a list of its own, and "published"
  // appears in neither.
  EXPECT_EQ(ids(state->publishable_root_final_deliveries),
            (std::vector<std::string>{"d-pending", "d-journaled"}));
  EXPECT_EQ(ids(state->failed_root_final_deliveries), (std::vector<std::string>{"d-failed"}));
  // "started", "cancelled" and "failed_definite" are end states, so three of the seven handoffs
  // drop out.
  EXPECT_EQ(ids(state->workflow_handoffs),
            (std::vector<std::string>{"h-pending", "h-leased", "h-sending", "h-unknown"}));
}

// Runs every test above once for each entry of kEngines, so an expectation has to hold on all of
// them.
INSTANTIATE_TEST_SUITE_P(Engines, AgentExecutionQueryTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::query_tests
