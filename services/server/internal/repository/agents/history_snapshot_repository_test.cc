/*
 * Checks against a real PostgreSQL database that a snapshot is written once, that its key
 * separates sessions, and that it cannot outlive its session. The fixture creates the schema and
 * then sessions s1 and s2, which snapshot rows must refer to. Tests write through the repository
 * and read back through Stored, so what Put reports is checked against what the table holds.
 */
#include "services/server/internal/repository/agents/history_snapshot_repository.h"

#include <gtest/gtest.h>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/repository/postgres/test_support.h"

namespace pluvo::repository::agents {
namespace {

// The rows all share this engine session, so in these tests keys differ only by session and
// digest.
const std::string kSnapshotEngineSession = "weave-0123456789abcdef0123456789abcdef";

class HistorySnapshotRepositoryTest : public ::pluvo::repository::testing::PostgresRepositoryTest {
 protected:
  void SetUp() override {
    ::pluvo::repository::testing::PostgresRepositoryTest::SetUp();
    // The base may skip or fail, and its SetUp returning does not end this one. The schema and
    // session inserts below need its connection.
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
    // A session outside any project needs no project row.
    for (const char* session : {"s1", "s2"}) {
      PLUVO_ASSERT_OK(db_->Exec(ctx_,
                                "INSERT INTO agent_sessions (session_id, project_id, "
                                "owner_account_id, updated_at) VALUES (?, '', 'acct-1', ?)",
                                std::string(session), Time::Now()));
    }
  }

  // Account and project are fixed so that a test can change one of them and leave the rest equal.
  // created_at is not set, since Put stores its own time.
  static HistorySnapshotRow Row(std::string session, std::string digest, std::string body) {
    return HistorySnapshotRow{.session_id = std::move(session),
                              .engine_session_id = kSnapshotEngineSession,
                              .digest = std::move(digest),
                              .account_id = "acct-1",
                              .project_id = "p1",
                              .body = std::move(body)};
  }

  // A missing row gives nullopt without failing the test, so callers can assert absence. A failed
  // read also gives nullopt but is recorded as a failure, so it cannot pass for a missing row.
  std::optional<HistorySnapshotRow> Stored(const std::string& session, const std::string& digest) {
    Result<std::optional<HistorySnapshotRow>> got =
        HistorySnapshotRepository(db_).Get(ctx_, session, kSnapshotEngineSession, digest);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? *got : std::nullopt;
  }
};

TEST_F(HistorySnapshotRepositoryTest, WritesOnceAndKeepsTheFirstBytes) {
  HistorySnapshotRepository snapshots(db_);
  // Bytes past ASCII and escapes come back exactly.
  const std::string body = R"({"version":1,"messages":["你好","\u0000\n"]})";
  PLUVO_ASSERT_OK_AND_ASSIGN(HistorySnapshotWrite first,
                             snapshots.Put(ctx_, Row("s1", "d1", body)));
  EXPECT_EQ(first, HistorySnapshotWrite::kCreated);
  PLUVO_ASSERT_OK_AND_ASSIGN(HistorySnapshotWrite again,
                             snapshots.Put(ctx_, Row("s1", "d1", body)));
  EXPECT_EQ(again, HistorySnapshotWrite::kSame);

  struct Case {
    std::string name;
    HistorySnapshotRow row;
  };
  HistorySnapshotRow other_account = Row("s1", "d1", body);
  other_account.account_id = "acct-2";
  HistorySnapshotRow other_project = Row("s1", "d1", body);
  other_project.project_id = "p2";
  // Each case keeps the key of the stored row and changes one of the three compared fields. A
  // single trailing space in the body is enough for kChanged.
  for (const Case& c : std::vector<Case>{{"other bytes", Row("s1", "d1", body + " ")},
                                         {"other account", other_account},
                                         {"other project", other_project}}) {
    PLUVO_ASSERT_OK_AND_ASSIGN(HistorySnapshotWrite changed, snapshots.Put(ctx_, c.row));
    EXPECT_EQ(changed, HistorySnapshotWrite::kChanged) << c.name;
  }
  std::optional<HistorySnapshotRow> stored = Stored("s1", "d1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, body);
  EXPECT_EQ(stored->account_id, "acct-1");
  EXPECT_EQ(stored->project_id, "p1");
  EXPECT_EQ(stored->engine_session_id, kSnapshotEngineSession);
  // Five writes under one key have been made by now, and only the first left a row.
  PLUVO_ASSERT_OK_AND_ASSIGN(int64_t rows, Count("SELECT count(*) FROM agent_history_snapshots"));
  EXPECT_EQ(rows, 1);

  // The same digest in another session or engine session is another snapshot.
  PLUVO_ASSERT_OK_AND_ASSIGN(HistorySnapshotWrite elsewhere,
                             snapshots.Put(ctx_, Row("s2", "d1", body + " ")));
  // This body differs from the one stored for s1, yet the result is kCreated and not kChanged,
  // because the session is part of the key.
  EXPECT_EQ(elsewhere, HistorySnapshotWrite::kCreated);
  EXPECT_FALSE(Stored("s1", "d2"));
}

TEST_F(HistorySnapshotRepositoryTest, SnapshotsGoWithTheirSessionAndNeedOne) {
  HistorySnapshotRepository snapshots(db_);
  for (const char* digest : {"d1", "d2", "d3"}) {
    PLUVO_ASSERT_OK(snapshots.Put(ctx_, Row("s1", digest, std::string("body ") + digest)));
  }
  // Uses the same digest as a row of s1, so the checks below show that removal and deletion are
  // limited to one session.
  PLUVO_ASSERT_OK(snapshots.Put(ctx_, Row("s2", "d1", "kept")));

  // "gone" was never stored. It must neither cause an error nor keep d1 from being removed.
  PLUVO_ASSERT_OK(snapshots.Remove(ctx_, "s1", kSnapshotEngineSession, {"d1", "gone"}));
  EXPECT_FALSE(Stored("s1", "d1"));
  EXPECT_TRUE(Stored("s1", "d2"));
  EXPECT_TRUE(Stored("s2", "d1"));
  PLUVO_ASSERT_OK(snapshots.Remove(ctx_, "s1", kSnapshotEngineSession, {}));

  // Deleting the session takes the rest of its snapshots, and only its own.
  PLUVO_ASSERT_OK_AND_ASSIGN(bool deleted,
                             AgentSessionRepository(db_).DeleteAgentSession(ctx_, "", "s1"));
  // d2 and d3 were not removed by the calls above, so their absence after this comes from deleting
  // the session.
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(Stored("s1", "d2"));
  EXPECT_FALSE(Stored("s1", "d3"));
  EXPECT_TRUE(Stored("s2", "d1"));

  // A snapshot of a session the database does not hold is refused.
  EXPECT_FALSE(snapshots.Put(ctx_, Row("s1", "d4", "late")).ok());
  // ON CONFLICT DO NOTHING covers only a key that is already there. A missing session breaks the
  // foreign key instead, so the insert fails and Put returns an error, not kSame or kChanged.
  EXPECT_FALSE(Stored("s1", "d4"));
}

}  // namespace
}  // namespace pluvo::repository::agents
