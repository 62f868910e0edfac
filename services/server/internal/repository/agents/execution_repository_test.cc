// Compare-and-swap writes, artifact versions and projection write sets of the workflow
// execution store on both engines.
#include "services/server/internal/repository/agents/execution_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"

namespace pluvo::repository::agents::execution_tests {
namespace {

using testing::Artifact;
using testing::At;
using testing::Event;
using testing::Invocation;
using testing::kConflict;
using testing::kIncomplete;
using testing::kStale;
using testing::Message;
using testing::Task;
using testing::Workflow;
using testsupport::IsOkAndHolds;

// Checks the execution store against a real database: a write lands only when the caller names the
// revision or version it last saw, and otherwise leaves the row as it was. Rows are seeded first,
// then changed through the store, then read back through the Stored and Count helpers, so each
// test compares what was kept with what the call reported. A missed swap is an ok result holding
// false, while malformed or conflicting requests are errors. SetUp supplies w1 and its task t1 at
// revision 1, and stops early when the base fixture has skipped or failed. Each test runs once per
// engine.
class AgentExecutionWritesTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(Workflow("w1"));
    Seed(Task("t1", "w1"));
  }
};

// Covers the plain swap for workflows and tasks. The expected revision is compared with the stored
// one, and a successful swap raises it by one, so the same call cannot succeed twice.
TEST_P(AgentExecutionWritesTest, WorkflowsAndTasksMoveOnlyFromTheirRevision) {
  AgentWorkflowModel next = StoredWorkflow("w1");
  // The padded id must still find w1, which shows that the store trims ids before it looks up the
  // row.
  next.id = " w1 ";
  next.status = "completed";
  next.plan_json = R"({"steps":2})";
  next.plan_version = 4;
  next.completed_at = At(9);
  next.updated_at = At(9);
  // The stored revision is 1, so expecting 2 misses. This runs before the good swap to show that a
  // miss changes nothing: the next call still finds revision 1.
  EXPECT_THAT(store_->CompareAndSwapWorkflow(ctx_, 2, next), IsOkAndHolds(false));
  EXPECT_THAT(store_->CompareAndSwapWorkflow(ctx_, 1, next), IsOkAndHolds(true));
  AgentWorkflowModel stored = StoredWorkflow("w1");
  EXPECT_EQ(stored.revision, 2u);
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.plan_json, R"({"steps":2})");
  EXPECT_EQ(stored.plan_version, 4u);
  EXPECT_EQ(stored.completed_at, At(9));
  EXPECT_EQ(stored.created_at, At(0));
  // The row is now at revision 2, so the call that just succeeded misses when sent again.
  EXPECT_THAT(store_->CompareAndSwapWorkflow(ctx_, 1, next), IsOkAndHolds(false));
  // An unknown id gives the same false as a stale revision. A caller cannot tell the two apart
  // from this result alone.
  next.id = "missing";
  EXPECT_THAT(store_->CompareAndSwapWorkflow(ctx_, 1, next), IsOkAndHolds(false));

  AgentTaskModel task = StoredTask("t1");
  task.status = "running";
  task.current_invocation_id = "i1";
  task.started_at = At(3);
  EXPECT_THAT(store_->CompareAndSwapTask(ctx_, 1, task), IsOkAndHolds(true));
  // The same task with the same expected revision misses the second time, because the first swap
  // moved the row from 1 to 2.
  EXPECT_THAT(store_->CompareAndSwapTask(ctx_, 1, task), IsOkAndHolds(false));
  AgentTaskModel stored_task = StoredTask("t1");
  EXPECT_EQ(stored_task.revision, 2u);
  EXPECT_EQ(stored_task.status, "running");
  EXPECT_EQ(stored_task.current_invocation_id, "i1");
  EXPECT_EQ(stored_task.started_at, At(3));
}

// An invocation swap has a second condition besides the revision: the stored status must be one
// that may lead to the new status. Each case seeds a row at revision 1 and always expects 1, so
// only the status pair decides the outcome.
TEST_P(AgentExecutionWritesTest, InvocationsFollowTheirStatusTable) {
  struct Case {
    std::string current;
    std::string next;
    bool applied;
  };
  // A finished status can be written over itself, as completed to completed shows, but failed does
  // not become completed and cancelled does not become interrupted. Running never goes back to
  // pending.
  const Case cases[] = {
      {"pending", "running", true},        {"pending", "interrupted", true},
      {"running", "completed", true},      {"running", "pending", false},
      {"failed", "completed", false},      {"completed", "completed", true},
      {"cancelled", "interrupted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.next);
    // Every case reuses the id i1, so the row of the previous case has to go before the next one
    // is seeded at revision 1.
    Exec("DELETE FROM agent_invocations");
    AgentInvocationModel row = Invocation("i1", "w1", "t1", c.current);
    // Set on the seeded row only. The swap below passes an invocation on which this test sets no
    // hash, so finding "challenge" afterwards shows that the swap leaves the column alone.
    row.root_final_challenge_hash = "challenge";
    Seed(row);
    AgentInvocationModel next = Invocation("i1", "w1", "t1", c.next);
    next.run_id = "run-2";
    EXPECT_THAT(store_->CompareAndSwapInvocation(ctx_, 1, next), IsOkAndHolds(c.applied));
    AgentInvocationModel stored = StoredInvocation("i1");
    EXPECT_EQ(stored.status, c.applied ? c.next : c.current);
    // A refused move must leave the revision at 1 as well as the status. A bumped revision would
    // make later swaps by other holders miss for no visible reason.
    EXPECT_EQ(stored.revision, c.applied ? 2u : 1u);
    EXPECT_EQ(stored.root_final_challenge_hash, "challenge") << "never rewritten";
  }
  // The last case leaves i1 cancelled at revision 1, so a call that expects revision 7 matches no
  // row and reports false, not an error.
  EXPECT_THAT(store_->CompareAndSwapInvocation(ctx_, 7, Invocation("i1", "w1", "t1", "running")),
              IsOkAndHolds(false));
  // A status outside the table is a malformed request and fails with an error, even though the
  // expected revision 1 is the stored one.
  EXPECT_EQ(
      Message(store_->CompareAndSwapInvocation(ctx_, 1, Invocation("i1", "w1", "t1", "paused"))),
      kIncomplete);
}

// Expected version 0 means that the artifact does not exist yet, and any other number names the
// version being replaced. The result carries the artifact as stored, whether or not this call
// wrote it, so a caller that lost can go on from the returned row.
TEST_P(AgentExecutionWritesTest, ArtifactsPublishNumberedVersions) {
  // The ids are padded on purpose: the artifact comes back as a1, and later calls with the bare id
  // reach the same row.
  auto first = store_->PublishArtifactVersion(ctx_, 0, Artifact(" a1 ", " w1 ", "Draft"));
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->artifact.id, "a1");
  EXPECT_EQ(first->artifact.version, 1u);
  EXPECT_EQ(StoredArtifact("a1").status, "draft");

  // The first version once more, as a retry would send it: the stored row, not applied.
  auto again = store_->PublishArtifactVersion(ctx_, 0, Artifact("a1", "w1", "Draft"));
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->artifact.version, 1u);
  // Version 0 with a different title is not a retry of the first publish, so it is a conflict.
  // Only matching content gets the stored row back.
  EXPECT_EQ(Message(store_->PublishArtifactVersion(ctx_, 0, Artifact("a1", "w1", "Other"))),
            kConflict);

  // Expecting 1 publishes "Take 2" as version 2, then expecting 2 publishes "Take 3" as version 3.
  // The stale call below relies on the row ending at 3.
  for (uint64_t expected : {1u, 2u}) {
    auto published = store_->PublishArtifactVersion(
        ctx_, expected, Artifact("a1", "w1", "Take " + std::to_string(expected + 1)));
    PLUVO_ASSERT_OK(published);
    EXPECT_TRUE(published->applied);
    EXPECT_EQ(published->artifact.version, expected + 1);
  }
  // Stale: the current version comes back unchanged.
  auto stale = store_->PublishArtifactVersion(ctx_, 2, Artifact("a1", "w1", "Late"));
  PLUVO_ASSERT_OK(stale);
  EXPECT_FALSE(stale->applied);
  EXPECT_EQ(stale->artifact.version, 3u);
  EXPECT_EQ(stale->artifact.title, "Take 3");

  // A workflow id of blanks is empty once trimmed, so the request is refused and a2 is never
  // stored.
  EXPECT_EQ(Message(store_->PublishArtifactVersion(ctx_, 0, Artifact("a2", " ", "X"))),
            kIncomplete);
  // Three versions of a1 still make one row in this table, and the refused a2 adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_artifacts"), 1);
}

// A write set ties a group of row changes to one event. The event id decides whether the set is
// new: the first call writes everything, a repeat with the same event returns the stored event
// without writing, and the same id with another payload is a conflict.
TEST_P(AgentExecutionWritesTest, WriteSetCreatesAWorkflowWithItsEventOnce) {
  AgentProjectionWriteSet ws;
  ws.event = Event("e1", "w2", "created");
  ws.create_workflows = {Workflow("w2")};
  // These tasks, like the rows below, belong to a workflow created by the same write set, so the
  // store has to insert the workflow before the rows that refer to it.
  ws.create_tasks = {Task("t2", "w2"), Task("t3", "w2")};
  // The empty status is deliberate: the row must be stored as pending, which is checked after the
  // call.
  ws.create_invocations = {Invocation("i2", "w2", "t2", "")};
  ws.create_artifacts = {Artifact("a2", "w2", "Plan")};
  ws.create_root_proposals = {{.project_id = "p1",
                               .id = "rp1",
                               .workflow_id = "w2",
                               .command_id = "c1",
                               .command_fingerprint = "cf",
                               .action = "replace",
                               .payload_json = "{}",
                               .origin_root_invocation_id = "i2"}};
  ws.create_root_final_deliveries = {{.project_id = "p1",
                                      .id = "d1",
                                      .session_id = "s1",
                                      .workflow_id = "w2",
                                      .root_task_id = "t2",
                                      .root_invocation_id = "i2",
                                      .root_run_id = "r2",
                                      .message_event_id = "m1",
                                      .run_completed_event_id = "m2",
                                      .event_bundle_json = "[]",
                                      .bundle_fingerprint = "bf"}};
  // The predecessor w1 comes from SetUp, while the successor w2 is created in this write set.
  ws.create_workflow_handoffs = {{.project_id = "p1",
                                  .id = "h1",
                                  .session_id = "s1",
                                  .predecessor_workflow_id = "w1",
                                  .successor_workflow_id = "w2",
                                  .replace_command_id = "c1"}};
  ws.create_queued_inputs = {{.project_id = "p1",
                              .id = "q1",
                              .session_id = "s1",
                              .user_message_event_id = "u1",
                              .user_display_event_json = "{}",
                              .display_fingerprint = "df"}};
  auto applied = store_->ApplyProjectionWriteSet(ctx_, ws);
  PLUVO_ASSERT_OK(applied);
  EXPECT_TRUE(applied->applied);
  // Numbering starts at 1 with the first event of w2.
  EXPECT_EQ(applied->event.sequence, 1u);
  EXPECT_EQ(StoredWorkflow("w2").status, "active");
  EXPECT_EQ(StoredInvocation("i2").status, "pending");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks WHERE workflow_id = 'w2'"), 2);
  // Each new row with the schema's defaults where the write set left a field empty.
  const std::pair<std::string, std::string> created[] = {
      {"agent_artifacts", "version = 1 AND status = 'draft' AND metadata_json = '{}'"},
      {"agent_root_proposals", "status = 'pending' AND authenticated_origin_json = '{}'"},
      {"agent_root_final_deliveries", "phase = 'pending' AND revision = 1"},
      {"agent_workflow_handoffs",
       "status = 'pending' AND revision = 1 AND original_user_message_json = '{}'"},
      {"agent_queued_inputs", "status = 'pending' AND display_phase = 'pending' AND revision = 1"},
  };
  // The count must be exactly 1, so it checks both that the row was inserted and that its empty
  // fields received the listed defaults.
  for (const auto& [table, defaults] : created) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table + " WHERE " + defaults), 1) << table;
  }

  // The same event again with other changes: none of them is written.
  AgentWorkflowModel moved = StoredWorkflow("w2");
  moved.status = "failed";
  // Revision 1 is current for w2, so this update would succeed if it were tried. That it has no
  // effect must therefore come from the repeated event and not from a stale revision.
  ws.update_workflows = {{.expected_revision = 1, .next = moved}};
  ws.create_workflows.clear();
  ws.create_tasks = {Task("t4", "w2")};
  ws.create_invocations.clear();
  ws.create_artifacts.clear();
  auto repeated = store_->ApplyProjectionWriteSet(ctx_, ws);
  PLUVO_ASSERT_OK(repeated);
  EXPECT_FALSE(repeated->applied);
  EXPECT_EQ(repeated->event.id, "e1");
  EXPECT_EQ(StoredWorkflow("w2").status, "active");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks WHERE id = 't4'"), 0);

  // Changing only the event payload is enough for a conflict. The changed row lists above did not
  // cause one, so they take no part in the comparison.
  ws.event.payload_json = R"({"other":true})";
  EXPECT_EQ(Message(store_->ApplyProjectionWriteSet(ctx_, ws)), kConflict);
}

// Each case starts with a change that is valid on its own, completing w1 from revision 1, and adds
// one that must fail. Finding w1 still active at revision 1 shows that the whole set was undone.
TEST_P(AgentExecutionWritesTest, WriteSetThatFailsLeavesNothingBehind) {
  Seed(Workflow("w2"));
  // A failed invocation cannot become completed, so the update built from this row misses on
  // status although its revision is right.
  Seed(Invocation("i1", "w1", "t1", "failed"));
  Seed(Artifact("a1", "w1", "Plan"));
  AgentWorkflowModel done = StoredWorkflow("w1");
  done.status = "completed";
  AgentWorkflowModel late = StoredWorkflow("w2");
  late.status = "completed";
  AgentInvocationModel completed = StoredInvocation("i1");
  completed.status = "completed";
  AgentArtifactModel retitled = StoredArtifact("a1");
  retitled.title = "Final";

  struct Case {
    std::string name;
    std::function<void(AgentProjectionWriteSet*)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"second workflow update misses",
       [&](auto* ws) {
         // The first update matches, but w2 is at revision 1 and not 5. In a write set a missed
         // swap becomes the stale error, where a single swap would only return false.
         ws->update_workflows = {{.expected_revision = 1, .next = done},
                                 {.expected_revision = 5, .next = late}};
       },
       kStale},
      {"invocation not in an allowed status",
       [&](auto* ws) {
         ws->update_workflows = {{.expected_revision = 1, .next = done}};
         ws->update_invocations = {{.expected_revision = 1, .next = completed}};
       },
       kStale},
      {"artifact update without a version",
       [&](auto* ws) {
         // Version 0 stands for an artifact not yet published, so an update that names it is
         // refused as incomplete and not as stale.
         ws->update_workflows = {{.expected_revision = 1, .next = done}};
         ws->update_artifacts = {{.expected_version = 0, .next = retitled}};
       },
       kIncomplete},
      {"new task of a workflow that does not exist",
       [&](auto* ws) {
         // No workflow w9 is seeded or created here, so the database itself rejects the task.
         ws->update_workflows = {{.expected_revision = 1, .next = done}};
         ws->create_tasks = {Task("t9", "w9")};
       },
       "FOREIGN KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProjectionWriteSet ws;
    // All cases share the event id e1. That works only because a failed set stores no event;
    // otherwise the next case would be taken for a repeat or a conflict.
    ws.event = Event("e1", "w1", "finish");
    c.fill(&ws);
    auto result = store_->ApplyProjectionWriteSet(ctx_, ws);
    ASSERT_FALSE(result.ok());
    // "FOREIGN KEY" is a marker here and is not compared with the message. The test asks only that
    // the failure is not reported as a stale revision, which would invite the caller to reread and
    // retry.
    if (c.want == "FOREIGN KEY") {
      EXPECT_FALSE(Is(result.error(), ErrExecutionRevisionStale())) << Message(result);
    } else {
      EXPECT_EQ(Message(result), c.want);
    }
    EXPECT_TRUE(EventLog("w1").empty());
    EXPECT_EQ(StoredWorkflow("w1").status, "active");
    EXPECT_EQ(StoredWorkflow("w1").revision, 1u);
    EXPECT_EQ(StoredInvocation("i1").status, "failed");
    EXPECT_EQ(StoredArtifact("a1").title, "Plan");
    // Only t1 from SetUp may remain, so t9 was not kept.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentExecutionWritesTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::execution_tests
