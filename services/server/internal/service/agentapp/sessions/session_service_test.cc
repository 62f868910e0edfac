// The session service over the real session index, on a SQLite file and on the PostgreSQL
// test server.
#include "services/server/internal/service/agentapp/sessions/session_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::service::agentapp::sessions {
namespace {

using repository::agents::AgentSessionModel;
using repository::agents::AgentSessionRepository;
using repository::generationstore::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the session service through its public operations and compares its answers with the rows
// that end up in the index. Most tests seed rows directly through the repository, so the service
// first meets them by loading them from the index, while others start from Create and check what
// the service itself wrote. Session lists are reduced to their ids, in order, so that one matcher
// checks both membership and sorting. The database tests run once per engine; a last test gives
// the service no repository and exercises its cache.
std::vector<std::string> IDs(const std::vector<AgentSessionSummary>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.session_id);
  return ids;
}

// Puts three projects, a service and a repository on one database. Test and service share the
// repository object, so a row written by either side is visible to the other without going through
// the service's cache.
class SessionServiceTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A return inside the base SetUp ends that function alone, so a skip or fatal failure there
    // has to be checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("demo");
    AddProject("other");
    // Unlike the other two, this project is created with a second argument; the restart test
    // expects its sessions to be left alone.
    AddProject("legacy", "legacy-files");
    rows_ = std::make_shared<AgentSessionRepository>(db_);
    service_ = std::make_unique<SessionService>(rows_);
  }
  void TearDown() override {
    // The service holds a reference to the repository too, so both owners let go before the base
    // fixture takes the database down.
    service_.reset();
    rows_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Writes straight to the index, past the service, as a previous process would have left it. The
  // defaults give the row a complete engine binding; a higher updated value makes the row newer in
  // lists.
  void Row(const std::string& id, const std::string& project, const std::string& status,
           int updated = 1, const std::string& route = "route") {
    AgentSessionModel s{.session_id = id,
                        .project_id = project,
                        .title = "T " + id,
                        .engine_id = "pi",
                        .engine_session_id = "es-" + id,
                        .engine_instruction_digest = "dg",
                        .engine_runtime_route = route,
                        .last_status = status,
                        .last_message = "m"};
    s.updated_at = At(updated);
    PLUVO_ASSERT_OK(rows_->UpsertAgentSession(ctx_, s));
  }
  AgentSessionModel Stored(const std::string& id) {
    auto row = rows_->GetAgentSession(ctx_, id);
    // ASSERT macros need a void function, so a missing row is recorded as a failure and an empty
    // model returned, which lets the caller's comparisons continue.
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() ? *row : AgentSessionModel{};
  }
  std::shared_ptr<AgentSessionRepository> rows_;
  std::unique_ptr<SessionService> service_;
};

TEST_P(SessionServiceTest, RestartPausesRunsOfGlobalAndDocumentProjectsOnly) {
  // An empty project id makes this a global session. Together the four rows cover a global run, a
  // waiting session, an ended one and one in the project that is not reconciled.
  Row("g-run", "", "running");
  Row("d-wait", "demo", "waiting");
  Row("d-done", "demo", "completed");
  Row("l-run", "legacy", "running");
  service_->ReconcileInterruptedRuns(ctx_);

  for (const std::string id : {"g-run", "d-wait"}) {
    SCOPED_TRACE(id);
    const AgentSessionStatus status = service_->Status(ctx_, id);
    EXPECT_EQ(status.last_status, "paused");
    EXPECT_EQ(status.last_message, "上次运行已因应用重启暂停。");
    EXPECT_FALSE(status.running);
  }
  EXPECT_EQ(Stored("d-done").last_status, "completed");
  EXPECT_EQ(Stored("l-run").last_status, "running");
  // No run was started through this service, so l-run is listed purely on the strength of its
  // stored status.
  EXPECT_THAT(IDs(service_->ListRunning(ctx_)), ElementsAre("l-run"));
}

TEST_P(SessionServiceTest, StatusForProjectChecksTheProject) {
  Row("s1", "demo", "completed", 1, "");
  // Padded ids must find the same session: " s1 " and " demo " are trimmed before the lookup and
  // the project check.
  auto [status, err] = service_->StatusForProject(ctx_, " s1 ", " demo ");
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(status.project_id, "demo");
  EXPECT_EQ(status.runtime_route, "official") << "a binding without route runs on the official one";

  struct Case {
    std::string session, project;
    // Points at the shared error value, because the check is by identity and not by message text.
    const Error* want;
  } cases[] = {{"s1", "other", &ErrAgentSessionProjectMismatch()},
               {"missing", "demo", &ErrAgentSessionNotFound()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.project);
    auto [got, got_err] = service_->StatusForProject(ctx_, c.session, c.project);
    EXPECT_TRUE(Is(got_err, *c.want)) << got_err.Message();
    EXPECT_EQ(got.session_id, c.session);
    // On a mismatch s1 does exist, under demo, yet the answer must not reveal its project or last
    // status.
    EXPECT_TRUE(got.project_id.empty());
    EXPECT_TRUE(got.last_status.empty());
  }
  auto [_, mismatch] = service_->StatusForProject(ctx_, "s1", "other");
  EXPECT_EQ(mismatch.Message(), "agent session project mismatch");
}

TEST_P(SessionServiceTest, ListsByLifecycle) {
  Row("a", "demo", "completed", 1);
  Row("b", "demo", "completed", 2);
  Row("c", "demo", "paused", 3);
  // c has the highest update time, so it would head the live list if archiving failed to remove
  // it; what remains is b (2) before a (1).
  PLUVO_ASSERT_OK(service_->ArchiveForProject(ctx_, "c", "demo"));

  EXPECT_THAT(IDs(service_->List(ctx_, "demo")), ElementsAre("b", "a"));
  auto active = service_->ListByLifecycle(ctx_, "demo", " active ");
  PLUVO_ASSERT_OK(active);
  EXPECT_THAT(IDs(*active), ElementsAre("b", "a"));
  auto archived = service_->ListByLifecycle(ctx_, "demo", "archived");
  PLUVO_ASSERT_OK(archived);
  ASSERT_THAT(IDs(*archived), ElementsAre("c"));
  EXPECT_FALSE(archived->front().archived_at.empty());

  // Surrounding blanks are forgiven, as with " active " above, but case is not: "Archived" is
  // refused and quoted back in the message.
  auto refused = service_->ListByLifecycle(ctx_, "demo", "Archived");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "unsupported agent session lifecycle \"Archived\"");
  EXPECT_TRUE(Is(refused.error(), ErrUnsupportedAgentSessionLifecycle()));
}

TEST_P(SessionServiceTest, ArchiveRestoreAndDeleteFollowTheRowState) {
  Row("paused", "demo", "paused");
  Row("waiting", "demo", "waiting");

  // A stored "waiting" is enough to count as an active run, even though the service has no run of
  // that session in its cache.
  EXPECT_TRUE(
      Is(service_->ArchiveForProject(ctx_, "waiting", "demo").error(), ErrAgentSessionActiveRun()));
  EXPECT_TRUE(Is(service_->DeleteForProject(ctx_, "waiting", "demo"), ErrAgentSessionActiveRun()));
  EXPECT_TRUE(
      Is(service_->RestoreForProject(ctx_, "paused", "demo").error(), ErrAgentSessionNotFound()))
      << "restoring a live session";
  // Has to come before the archiving below, since from then on the session is expected to be not
  // found.
  EXPECT_TRUE(Is(service_->ArchiveForProject(ctx_, "paused", "other").error(),
                 ErrAgentSessionProjectMismatch()));

  auto archived = service_->ArchiveForProject(ctx_, "paused", "demo");
  PLUVO_ASSERT_OK(archived);
  EXPECT_FALSE(archived->archived_at.empty());
  // Archiving looks among live sessions, so a second attempt reports not found instead of
  // succeeding again.
  EXPECT_TRUE(
      Is(service_->ArchiveForProject(ctx_, "paused", "demo").error(), ErrAgentSessionNotFound()));
  EXPECT_TRUE(
      Is(service_->StatusForProject(ctx_, "paused", "demo").second, ErrAgentSessionNotFound()))
      << "an archived session is not found by lookups";

  auto restored = service_->RestoreForProject(ctx_, "paused", "demo");
  PLUVO_ASSERT_OK(restored);
  EXPECT_TRUE(restored->archived_at.empty());
  PLUVO_EXPECT_OK(service_->DeleteForProject(ctx_, "paused", "demo"));
  EXPECT_TRUE(Is(service_->DeleteForProject(ctx_, "paused", "demo"), ErrAgentSessionNotFound()));
  // The refused archive and delete must have left the waiting session in place.
  EXPECT_THAT(IDs(service_->List(ctx_, "demo")), ElementsAre("waiting"));
}

TEST_P(SessionServiceTest, RunsStartCancelAndFinishOnce) {
  service_->Create(ctx_, "s1", "demo");
  int cancelled = 0;
  auto binding = service_->StartRun(
      ctx_, "s1", "demo", "r1", [&] { ++cancelled; }, " tag ");
  PLUVO_ASSERT_OK(binding);
  // Two layers are in play: the Result is ok because the run started, while the optional inside it
  // is empty because Create sets no binding.
  EXPECT_FALSE(binding->has_value()) << "a new session has no binding";
  EXPECT_TRUE(Is(service_->StartRun(ctx_, "s1", "demo", "r2", nullptr, "").error(),
                 ErrAgentSessionActiveRun()));
  // Both refusals apply here, as r1 is live and the project is wrong; the project mismatch wins.
  EXPECT_TRUE(Is(service_->StartRun(ctx_, "s1", "other", "r2", nullptr, "").error(),
                 ErrAgentSessionProjectMismatch()));
  // The start is written to the index at once, which is what lets a later process find and pause
  // an interrupted run.
  EXPECT_EQ(Stored("s1").last_status, "running");
  EXPECT_THAT(IDs(service_->ListRunning(ctx_)), ElementsAre("s1"));
  ASSERT_TRUE(service_->Run("s1", "r1").has_value());
  EXPECT_EQ(service_->Run("s1", "r1")->agent_tag, "tag");
  EXPECT_TRUE(Is(service_->DeleteForProject(ctx_, "s1", "demo"), ErrAgentSessionActiveRun()));

  // CancelRun calls the run's cancel function and records "cancelled" itself, without waiting for
  // FinishRun. The second call below finds no live run and answers false.
  auto [status, did] = service_->CancelRun(ctx_, "s1");
  EXPECT_TRUE(did);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(status.last_status, "cancelled");
  EXPECT_EQ(status.last_message, "Agent 运行已中断。");
  EXPECT_FALSE(status.running);
  EXPECT_EQ(Stored("s1").last_status, "cancelled");
  EXPECT_FALSE(service_->CancelRun(ctx_, "s1").second);
  // A worker that reports late, after the cancel, must not overwrite the recorded end.
  EXPECT_EQ(service_->FinishRun(ctx_, "s1", "r1", "completed", "done").status.last_status,
            "cancelled")
      << "a run ends once";

  PLUVO_ASSERT_OK(service_->StartRun(ctx_, "s1", "demo", "r2", nullptr, ""));
  // A blank status counts as empty and so becomes "completed". The later "failed" with message "x"
  // is ignored, so the stored message stays "完成".
  const AgentRunFinishResult finished = service_->FinishRun(ctx_, "s1", "r2", " ", "完成");
  EXPECT_TRUE(finished.terminal);
  EXPECT_EQ(finished.status.last_status, "completed");
  EXPECT_EQ(finished.status.run_id, "r2");
  EXPECT_EQ(service_->FinishRun(ctx_, "s1", "r2", "failed", "x").status.last_status, "completed");
  EXPECT_EQ(Stored("s1").last_message, "完成");
}

TEST_P(SessionServiceTest, GuardAnswersTheCachedRun) {
  service_->Create(ctx_, "s1", "demo");
  PLUVO_ASSERT_OK(service_->StartRun(ctx_, "s1", "demo", "r1", nullptr, ""));
  struct Case {
    std::string session, run;
    std::string status;
    bool live;
  } cases[] = {
      {" s1 ", " r1 ", "running", true}, {"s1", "unknown", "", false}, {"nobody", "r1", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.run);
    std::string seen = "<not called>";
    // Starts as the opposite of the expected value, and seen as a text no status has, so a
    // callback that is never called fails both checks.
    bool live = !c.live;
    PLUVO_EXPECT_OK(
        service_->WithRunStatus(ctx_, c.session, c.run, [&](std::string_view status, bool found) {
          seen = std::string(status);
          live = found;
          return Error();
        }));
    EXPECT_EQ(seen, c.status);
    EXPECT_EQ(live, c.live);
  }
  const Error refused("run is busy");
  // The callback's own error comes back unchanged; a null callback, below, is accepted and gives
  // no error.
  EXPECT_TRUE(
      Is(service_->WithRunStatus(ctx_, "s1", "r1", [&](std::string_view, bool) { return refused; }),
         refused));
  PLUVO_EXPECT_OK(service_->WithRunStatus(ctx_, "s1", "r1", nullptr));
}

TEST_P(SessionServiceTest, BindsEngineStateOnlyFromTheExpectedBinding) {
  Row("s1", "demo", "completed", 1, "");
  // Binding needs a run the service knows, so r1 is started first; r9 below fails for lack of one.
  PLUVO_ASSERT_OK(service_->StartRun(ctx_, "s1", "demo", "r1", nullptr, ""));
  // Mirrors the seeded row, which has no route, so it serves as the expected binding in the calls
  // below.
  const AgentEngineBindingState stored{
      .engine_id = "pi", .session_id = "es-s1", .instruction_digest = "dg"};
  const AgentEngineBindingState next{.engine_id = " pi ",
                                     .session_id = " es-2 ",
                                     .instruction_digest = "dg2",
                                     .runtime_route = "local"};

  EXPECT_TRUE(Is(service_->BindEngineState(ctx_, "s1", "r1", stored, {.engine_id = "pi"}),
                 ErrIncompleteAgentEngineBinding()));
  Error missing_run = service_->BindEngineState(ctx_, "s1", "r9", stored, next);
  EXPECT_EQ(missing_run.Message(), "binding Agent engine for run \"r9\": run not found");
  // Expecting no binding is itself a condition, and it fails here because the session already has
  // one.
  Error stale = service_->BindEngineState(ctx_, "s1", "r1", std::nullopt, next);
  EXPECT_TRUE(Is(stale, ErrAgentSessionBindingChanged()));
  EXPECT_EQ(stale.Message(), "agent session engine binding changed: Quorvel Pluvo session \"s1\"");
  AgentEngineBindingState with_configuration = stored;
  with_configuration.configuration_id = "cfg";
  EXPECT_TRUE(Is(service_->BindEngineState(ctx_, "s1", "r1", with_configuration, next),
                 ErrAgentSessionBindingChanged()))
      << "a stored binding has no configuration id";

  // Succeeds with the same expected binding as before, which also shows that none of the refused
  // calls changed it. The padded " es-2 " is stored as "es-2".
  PLUVO_ASSERT_OK(service_->BindEngineState(ctx_, "s1", "r1", stored, next));
  const AgentSessionModel row = Stored("s1");
  EXPECT_EQ(row.engine_session_id, "es-2");
  EXPECT_EQ(row.engine_instruction_digest, "dg2");
  EXPECT_EQ(service_->Status(ctx_, "s1").runtime_route, "local");
}

TEST_P(SessionServiceTest, TitlesAndLatestSession) {
  service_->Create(ctx_, "s1", "demo");
  EXPECT_TRUE(service_->NeedsTitle(ctx_, "s1"));
  // A blank title is refused and leaves the session untitled, so the next call can still set one;
  // after that the title is fixed.
  EXPECT_FALSE(service_->SetTitleIfEmpty(ctx_, "s1", "  "));
  EXPECT_TRUE(service_->SetTitleIfEmpty(ctx_, "s1", " 开场 "));
  EXPECT_FALSE(service_->SetTitleIfEmpty(ctx_, "s1", "别的"));
  EXPECT_FALSE(service_->NeedsTitle(ctx_, "s1"));
  EXPECT_FALSE(service_->NeedsTitle(ctx_, "missing"));
  EXPECT_EQ(Stored("s1").title, "开场");

  Row("older", "demo", "completed", 1);
  // The older row was written last but carries the time At(1), so write order does not decide
  // which session is the latest.
  EXPECT_EQ(service_->ProjectSessionID(ctx_, "demo"), std::optional<std::string>("s1"));
  EXPECT_EQ(service_->ProjectSessionID(ctx_, " "), std::nullopt);
  EXPECT_EQ(service_->ProjectSessionID(ctx_, "other"), std::nullopt);
}

// TEST_P bodies run through this instantiation, once for each value in kEngines, with EngineName
// supplying the name suffix.
INSTANTIATE_TEST_SUITE_P(Engines, SessionServiceTest, kEngines, EngineName);

// Without an index the service keeps to its cache.
TEST(SessionServiceCacheTest, WorksWithoutRepository) {
  Context ctx;
  SessionService service(nullptr);
  service.Create(ctx, "b", "demo");
  service.Create(ctx, "a", "demo");
  // A cached session has no time field to sort by. The cache map iterates a before b, so the
  // expected order is descending id, and ProjectSessionID picks the same first entry.
  EXPECT_THAT(IDs(service.List(ctx, "demo")), ElementsAre("b", "a"));
  EXPECT_EQ(service.ProjectSessionID(ctx, "demo"), std::optional<std::string>("b"));
  // Archiving needs an index row, so even a cached session is not found, whereas listing the
  // archived sessions succeeds with an empty list.
  EXPECT_TRUE(Is(service.ArchiveForProject(ctx, "a", "demo").error(), ErrAgentSessionNotFound()));
  auto archived = service.ListByLifecycle(ctx, "demo", "archived");
  PLUVO_ASSERT_OK(archived);
  EXPECT_THAT(*archived, IsEmpty());
  PLUVO_ASSERT_OK(service.StartRun(ctx, "a", "demo", "r1", nullptr, ""));
  EXPECT_THAT(IDs(service.ListRunning(ctx)), ElementsAre("a"));
}

}  // namespace
}  // namespace pluvo::service::agentapp::sessions
