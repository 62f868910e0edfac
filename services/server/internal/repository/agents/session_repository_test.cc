// The session index on a real SQLite file and on the PostgreSQL test server.
#include "services/server/internal/repository/agents/session_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::agents {
namespace {

using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using testsupport::IsOkAndHolds;

// A failed result gives an empty list, so a comparison with expected ids fails without a separate
// check for the error.
std::vector<std::string> IDs(const Result<std::vector<AgentSessionModel>>& rows) {
  std::vector<std::string> ids;
  if (rows.ok()) {
    for (const auto& r : *rows) ids.push_back(r.session_id);
  }
  return ids;
}

// Builds a session with every engine and status field filled, so a test can tell a value that was
// kept from one that was overwritten with an empty string. Owner account and control columns keep
// their defaults.
AgentSessionModel Session(std::string id, std::string project, int updated,
                          std::string status = "idle") {
  AgentSessionModel s;
  s.session_id = std::move(id);
  s.project_id = std::move(project);
  // Reads s.session_id rather than id, which has been moved from by now.
  s.title = "T " + s.session_id;
  s.engine_id = "engine";
  s.engine_session_id = "es";
  s.engine_instruction_digest = "dg";
  s.engine_runtime_route = "route";
  s.last_status = std::move(status);
  s.last_message = "m";
  s.updated_at = At(updated);
  return s;
}

// Gives each test a fresh repository over the base fixture's database, with one project in the
// default storage mode and one in another.
class SessionRepositoryTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only ends that function, so it has to be tested
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    // Its storage mode is not the one ReconcileInterruptedRuns selects, which makes it the project
    // whose sessions must stay untouched.
    AddProject("legacy", "legacy-files");
    sessions_ = std::make_unique<AgentSessionRepository>(db_);
  }
  void TearDown() override {
    // The repository shares ownership of the handle, so it lets go before the base class tears the
    // database down.
    sessions_.reset();
    GenerationDatabaseTest::TearDown();
  }
  // The assertion returns from this helper only; the calling test carries on after a failure,
  // though it is still marked as failed.
  void Upsert(const AgentSessionModel& s) {
    PLUVO_ASSERT_OK(sessions_->UpsertAgentSession(ctx_, s));
  }
  // A failed or empty query gives -1, which no COUNT can return, so it cannot pass for an expected
  // 0.
  int64_t CountRows(const std::string& sql) {
    auto n = db_->Select<int64_t>(ctx_, sql);
    return n.ok() && !n->empty() ? n->front() : -1;
  }

  std::unique_ptr<AgentSessionRepository> sessions_;
};

// Covers both sort orders, the trimming of ids and the guards of archive and restore on one set of
// four sessions.
TEST_P(SessionRepositoryTest, ListsNewestFirstAndArchivedByArchiveTime) {
  Upsert(Session("a", "p1", 5));
  Upsert(Session("b", "p1", 5));
  Upsert(Session("c", "p1", 9));
  Upsert(Session("g", "", 7));

  // "a" and "b" share the update time 5, so the descending session id puts "b" first. The spaces
  // around p1 show that the project id is trimmed.
  EXPECT_THAT(IDs(sessions_->ListAgentSessions(ctx_, " p1 ")), ElementsAre("c", "b", "a"));
  EXPECT_THAT(IDs(sessions_->ListAllAgentSessions(ctx_)), ElementsAre("c", "g", "b", "a"));
  // An empty project id selects the global session "g" and does not act as a missing filter;
  // otherwise "c", updated at 9, would be returned.
  auto latest = sessions_->FindLatestAgentSessionByProject(ctx_, "");
  PLUVO_ASSERT_OK(latest);
  EXPECT_EQ(latest->session_id, "g");
  EXPECT_FALSE(latest->owner_project_id.has_value());

  // "a" is archived later than "c" although "c" was updated later: it comes first.
  ASSERT_THAT(sessions_->ArchiveAgentSession(ctx_, "p1", "c", At(20)), IsOkAndHolds(true));
  ASSERT_THAT(sessions_->ArchiveAgentSession(ctx_, "p1", "a", At(30)), IsOkAndHolds(true));
  // The second archive of "a" misses the IS NULL guard, and "b" on the next line belongs to p1, so
  // an empty project does not match it. Both are false, not errors.
  EXPECT_THAT(sessions_->ArchiveAgentSession(ctx_, "p1", "a", At(31)), IsOkAndHolds(false));
  EXPECT_THAT(sessions_->ArchiveAgentSession(ctx_, "", "b", At(31)), IsOkAndHolds(false));
  EXPECT_THAT(IDs(sessions_->ListArchivedAgentSessions(ctx_, "p1")), ElementsAre("a", "c"));
  EXPECT_THAT(IDs(sessions_->ListAgentSessions(ctx_, "p1")), ElementsAre("b"));

  // "b" was never archived, so there is nothing to restore, while "c" is archived and comes back
  // with the restore time as its update time.
  EXPECT_THAT(sessions_->RestoreAgentSession(ctx_, "p1", "b", At(40)), IsOkAndHolds(false));
  EXPECT_THAT(sessions_->RestoreAgentSession(ctx_, "p1", "c", At(40)), IsOkAndHolds(true));
  auto restored = sessions_->GetAgentSession(ctx_, " c ");
  PLUVO_ASSERT_OK(restored);
  EXPECT_FALSE(restored->archived_at.has_value());
  EXPECT_EQ(restored->updated_at, At(40));
  ASSERT_TRUE(restored->owner_project_id.has_value());
  EXPECT_EQ(*restored->owner_project_id, "p1");

  // One lookup uses an unknown id, the other a project that exists but has no sessions. Both must
  // give the same record-not-found error.
  for (auto missing : {sessions_->GetAgentSession(ctx_, "nope"),
                       sessions_->FindLatestAgentSessionByProject(ctx_, "legacy")}) {
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(IsRecordNotFound(missing.error()));
  }
}

// Upserts the same session three times: as a new row, with blank values, and under another
// project.
TEST_P(SessionRepositoryTest, UpsertKeepsOwnershipAndWritesControlColumnsOfNewRows) {
  AgentSessionModel created = Session("s", "p1", 1);
  created.owner_account_id = "acme";
  created.active_workflow_id = "wf";
  created.revision = 3;
  created.root_run_lease_token = 7;
  created.root_run_lease_until = At(99);
  Upsert(created);
  ASSERT_THAT(sessions_->ArchiveAgentSession(ctx_, "p1", "s", At(2)), IsOkAndHolds(true));

  // Nearly every field is left empty to show that an upsert overwrites instead of merging. The
  // different owner account and the workflow id are there to be ignored.
  AgentSessionModel blank;
  blank.session_id = "s";
  blank.project_id = "p1";
  blank.owner_account_id = "other";
  blank.active_workflow_id = "ignored";
  blank.updated_at = At(3);
  Upsert(blank);

  auto row = sessions_->GetAgentSession(ctx_, "s");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->owner_account_id, "acme");
  EXPECT_EQ(row->title, "");
  EXPECT_EQ(row->engine_id, "");
  EXPECT_EQ(row->engine_runtime_route, "");
  EXPECT_EQ(row->last_status, "");
  EXPECT_EQ(row->last_message, "");
  EXPECT_EQ(row->updated_at, At(3));
  // The session was archived at 2 before the blank upsert, whose own archived_at is empty, so a
  // surviving value proves that the column is not overwritten.
  ASSERT_TRUE(row->archived_at.has_value());
  EXPECT_EQ(*row->archived_at, At(2));
  // The control columns still hold what the first insert wrote, since the update path does not
  // touch the control row.
  EXPECT_EQ(row->active_workflow_id, std::optional<std::string>("wf"));
  EXPECT_EQ(row->revision, 3);
  EXPECT_EQ(row->root_run_lease_token, 7);
  EXPECT_EQ(row->root_run_lease_until, std::optional<Time>(At(99)));

  // The stored row belongs to p1 and this one names the global scope, so the upsert is refused.
  // The update time read back below is still 3, not 4.
  Error moved = sessions_->UpsertAgentSession(ctx_, Session("s", "", 4));
  EXPECT_TRUE(Is(moved, ErrAgentCommandPayloadConflict())) << moved.Message();
  EXPECT_EQ(moved.Message(), "agent command payload conflicts with persisted result");
  auto kept = sessions_->GetAgentSession(ctx_, "s");
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->project_id, "p1");
  EXPECT_EQ(kept->updated_at, At(3));
}

// The four sessions differ in scope and status: two should be paused, one is spared by its
// project's storage mode and one by its status.
TEST_P(SessionRepositoryTest, ReconcilePausesGlobalAndDocumentDatabaseSessionsOnly) {
  Upsert(Session("run-p1", "p1", 1, "running"));
  Upsert(Session("wait-g", "", 1, "waiting"));
  Upsert(Session("run-legacy", "legacy", 1, "running"));
  Upsert(Session("done-p1", "p1", 1, "succeeded"));

  // The time is passed as text and has to be parsed to the same instant as At(10), which the
  // paused rows are compared with.
  PLUVO_ASSERT_OK(sessions_->ReconcileInterruptedRuns(
      ctx_, {"running", "waiting"}, "上次运行已因应用重启暂停。", "2024-05-01T08:00:10Z"));

  struct Want {
    std::string id, status, message;
    Time updated;
  };
  // Untouched rows must keep their message "m" and the update time 1 as well as their status, so
  // an update that matched too much would show in any of the three.
  for (const Want& want : std::vector<Want>{
           {"run-p1", "paused", "上次运行已因应用重启暂停。", At(10)},
           {"wait-g", "paused", "上次运行已因应用重启暂停。", At(10)},
           {"run-legacy", "running", "m", At(1)},
           {"done-p1", "succeeded", "m", At(1)},
       }) {
    auto row = sessions_->GetAgentSession(ctx_, want.id);
    PLUVO_ASSERT_OK(row);
    EXPECT_EQ(row->last_status, want.status) << want.id;
    EXPECT_EQ(row->last_message, want.message) << want.id;
    EXPECT_EQ(row->updated_at, want.updated) << want.id;
  }
}

// Seeds two sessions of one project with the same kinds of rows, so that a DELETE missing its
// session or workflow condition would also remove the rows of "kept".
TEST_P(SessionRepositoryTest, DeleteTakesTheSessionsRowsAndLeavesOthers) {
  Upsert(Session("gone", "p1", 1));
  Upsert(Session("kept", "p1", 1));
  for (const std::string session : {"gone", "kept"}) {
    PLUVO_ASSERT_OK(
        testing::SeedSelection(ctx_, *db_, testing::PendingCard("p1", "sel-" + session, session)));
    Exec(
        "INSERT INTO document_relations (id, project_id, session_id, target_document_id, "
        "created_at, updated_at) VALUES (?, 'p1', ?, ?, ?, ?)",
        "rel-" + session, session, "doc-" + session, At(0), At(0));
    Exec(
        "INSERT INTO agent_workflows (project_id, id, session_id, root_task_id, created_at, "
        "updated_at) VALUES ('p1', ?, ?, 'root', ?, ?)",
        "wf-" + session, session, At(0), At(0));
    Exec(
        "INSERT INTO agent_tasks (project_id, id, workflow_id, created_at, updated_at) "
        "VALUES ('p1', ?, ?, ?, ?)",
        "task-" + session, "wf-" + session, At(0), At(0));
  }

  // Must come before the real delete: it shows that the wrong project leaves the session in place,
  // which the true on the next line confirms.
  EXPECT_THAT(sessions_->DeleteAgentSession(ctx_, "", "gone"), IsOkAndHolds(false));
  EXPECT_THAT(sessions_->DeleteAgentSession(ctx_, " p1 ", " gone "), IsOkAndHolds(true));
  EXPECT_THAT(sessions_->DeleteAgentSession(ctx_, "p1", "gone"), IsOkAndHolds(false));

  // No statement in DeleteAgentSession names agent_session_control, so its zero count shows the
  // database's cascade at work.
  for (const char* table :
       {"agent_selections", "document_relations", "agent_workflows", "agent_session_control"}) {
    EXPECT_EQ(
        CountRows(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = 'gone'"), 0)
        << table;
    EXPECT_EQ(
        CountRows(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = 'kept'"), 1)
        << table;
  }
  // Tasks are tied to a session only through their workflow, so they are checked by id instead of
  // by session_id.
  EXPECT_THAT(db_->Select<std::string>(ctx_, "SELECT id FROM agent_tasks"),
              IsOkAndHolds(ElementsAre("task-kept")));
  EXPECT_THAT(IDs(sessions_->ListAgentSessions(ctx_, "p1")), ElementsAre("kept"));
}

TEST_P(SessionRepositoryTest, WorkflowStateMovesOnlyFromTheExpectedWorkflowAndRevision) {
  Upsert(Session("s", "p1", 1));
  using Opt = std::optional<std::string>;
  // One swap attempt: the expected workflow and revision, the values to write, and whether the
  // guard should match.
  struct Case {
    std::string name;
    std::string project;
    Opt expected;
    Opt next;
    Opt pending;
    int64_t revision;
    bool swapped;
  };
  // Each row starts from the state the rows before it left.
  for (const Case& c : std::vector<Case>{
           {"another active workflow expected", "p1", Opt("wf-x"), Opt("wf-1"), Opt(), 0, false},
           {"stale revision", "p1", Opt(), Opt("wf-1"), Opt(), 1, false},
           {"another project", "", Opt(), Opt("wf-1"), Opt(), 0, false},
           {"free to wf-1", " p1 ", Opt(), Opt("wf-1"), Opt("fd-1"), 0, true},
           {"still expects none", "p1", Opt(), Opt("wf-2"), Opt(), 1, false},
           {"wf-1 to none", "p1", Opt(" wf-1 "), Opt(), Opt(), 1, true},
       }) {
    SCOPED_TRACE(c.name);
    // The stored revision goes 0, 1, 2. The first three cases each break one guard at revision 0,
    // and "still expects none" has the right revision 1 but wf-1 is active by then. The padded ids
    // in the successful cases show the trimming.
    EXPECT_THAT(sessions_->CompareAndSwapWorkflowState(ctx_, c.project, " s ", c.expected, c.next,
                                                       c.pending, c.revision),
                IsOkAndHolds(c.swapped));
  }
  auto row = sessions_->GetAgentSession(ctx_, "s");
  PLUVO_ASSERT_OK(row);
  // Two of the six attempts succeeded, so the revision is 2; a refused swap must not raise it. The
  // last swap also cleared the pending delivery "fd-1" by passing none.
  EXPECT_EQ(row->revision, 2);
  EXPECT_EQ(row->active_workflow_id, std::nullopt);
  EXPECT_EQ(row->pending_final_delivery_id, std::nullopt);
}

// Follows one lease through claim, refusal, takeover, release and a new claim, with the token
// going from 1 to 3.
TEST_P(SessionRepositoryTest, RootRunLeaseIsHeldUntilItEndsOrItsHolderReleasesIt) {
  Upsert(Session("s", "p1", 1));
  auto claim = sessions_->ClaimRootRunLease(ctx_, "p1", "s", " run-1 ", " w1 ", At(10), At(40));
  PLUVO_ASSERT_OK(claim);
  EXPECT_TRUE(claim->claimed);
  EXPECT_EQ(claim->session.root_run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(claim->session.root_run_lease_owner, std::optional<std::string>("w1"));
  EXPECT_EQ(claim->session.root_run_lease_until, std::optional<Time>(At(40)));
  EXPECT_EQ(claim->session.root_run_lease_token, 1);

  // Held until 40: another owner waits; at 40 the lease has run out and can be taken.
  auto held = sessions_->ClaimRootRunLease(ctx_, "p1", "s", "run-2", "w2", At(39), At(60));
  PLUVO_ASSERT_OK(held);
  EXPECT_FALSE(held->claimed);
  // A refused claim carries a default session, so callers must look at claimed before they read
  // it.
  EXPECT_EQ(held->session.session_id, "");
  auto taken = sessions_->ClaimRootRunLease(ctx_, "p1", "s", "run-2", "w2", At(40), At(60));
  PLUVO_ASSERT_OK(taken);
  EXPECT_TRUE(taken->claimed);
  EXPECT_EQ(taken->session.root_run_lease_token, 2);

  // Token 2 is current but belongs to w2, and on the next line w2 presents the old token 1. Each
  // mismatch alone has to be enough to keep the lease.
  EXPECT_THAT(sessions_->ReleaseRootRunLease(ctx_, "p1", "s", "w1", 2), IsOkAndHolds(false));
  EXPECT_THAT(sessions_->ReleaseRootRunLease(ctx_, "p1", "s", "w2", 1), IsOkAndHolds(false));
  EXPECT_THAT(sessions_->ReleaseRootRunLease(ctx_, "p1", "s", " w2 ", 2), IsOkAndHolds(true));
  auto released = sessions_->GetAgentSession(ctx_, "s");
  PLUVO_ASSERT_OK(released);
  EXPECT_EQ(released->root_run_id, std::nullopt);
  EXPECT_EQ(released->root_run_lease_owner, std::nullopt);
  EXPECT_EQ(released->root_run_lease_until, std::nullopt);
  EXPECT_EQ(released->root_run_lease_token, 2);
  // The released lease would have run until 60, so a claim at 41 succeeds only because the release
  // cleared the end time.
  auto again = sessions_->ClaimRootRunLease(ctx_, "p1", "s", "run-3", "w3", At(41), At(50));
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->session.root_run_lease_token, 3);

  // Arguments for one claim that must be rejected as incomplete.
  struct Incomplete {
    std::string project, session, run, owner;
    int until;
  };
  // Each row spoils one argument; the last ends the lease at 45, the same moment as now. The lease
  // of w3 is still running at 45, so getting an error and not claimed = false shows that arguments
  // are checked before the lease.
  for (const Incomplete& c : std::vector<Incomplete>{{"", "s", "r", "o", 60},
                                                     {"p1", " ", "r", "o", 60},
                                                     {"p1", "s", "", "o", 60},
                                                     {"p1", "s", "r", " ", 60},
                                                     {"p1", "s", "r", "o", 45}}) {
    auto refused = sessions_->ClaimRootRunLease(ctx_, c.project, c.session, c.run, c.owner, At(45),
                                                At(c.until));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), ErrAgentExecutionRequestIncomplete()));
  }
  // Each call lacks one thing: the token, the owner or the project. The other arguments fit the
  // lease that w3 holds with token 3, so the refusal can only come from the argument check.
  for (auto refused : {sessions_->ReleaseRootRunLease(ctx_, "p1", "s", "w3", 0),
                       sessions_->ReleaseRootRunLease(ctx_, "p1", "s", "", 3),
                       sessions_->ReleaseRootRunLease(ctx_, "", "s", "w3", 3)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "agent execution compare-and-swap request is incomplete");
  }
}

// Runs every test above once for each engine in kEngines, so the SQL has to behave the same on all
// of them.
INSTANTIATE_TEST_SUITE_P(Engines, SessionRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::agents
