/*
 * Runs the database history store against a real PostgreSQL database, first directly and then
 * through whole engine runs. The first test writes snapshots with WriteHistory, plants
 * deliberately wrong rows through the repository, and checks which reads, writes and removals are
 * refused. The second lets one instance run and checkpoint a session, then has another instance
 * with its own pool and session directory prepare and continue it. Both tests count the table's
 * rows to show which snapshots remain, so each step's expected count depends on the steps before
 * it.
 */
#include "services/server/internal/service/agentapp/engine/weave/history_database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/agents/history_snapshot_repository.h"
#include "services/server/internal/repository/postgres/test_support.h"
#include "services/server/internal/service/agentapp/engine/weave/descriptor.h"
#include "services/server/internal/service/agentapp/engine/weave/test_support.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

using weavetest::Endpoint;
using weavetest::RunFixture;

// The engine session prefix followed by 32 hexadecimal digits.
const std::string kStoredEngineSession = "weave-0123456789abcdef0123456789abcdef";
// Failed queries and missing rows share this opening and differ in what follows, so tests compare
// it as a prefix.
constexpr std::string_view kUnreadableHistory = "读取 Weave 历史失败，原始数据已保留";

// Each call builds an equal snapshot, so it encodes to the same bytes and digest; tests use this
// to write the same snapshot twice or to alter one copy.
HistorySnapshot StoredSample() {
  HistorySnapshot snapshot{.account_id = "acct-1",
                           .project_id = "p1",
                           .session_id = "s1",
                           .engine_session_id = kStoredEngineSession};
  snapshot.messages.push_back(UserTextMessage("你好"));
  return snapshot;
}

// Two pools on one database stand for two server instances of one deployment.
class WeaveDatabaseHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    config::DatabaseConfig cfg = repository::testing::PostgresConfigFor(pg_->url());
    cfg.max_open_conns = 4;
    cfg.max_idle_conns = 2;
    PLUVO_ASSERT_OK_AND_ASSIGN(first_, repository::OpenPostgres(ctx_, cfg));
    // The schema is set up through the first pool only; the second opens the same database
    // afterwards and finds the tables there.
    PLUVO_ASSERT_OK(repository::EnsurePostgresSchema(ctx_, *first_, cfg, backups_.path()));
    PLUVO_ASSERT_OK_AND_ASSIGN(second_, repository::OpenPostgres(ctx_, cfg));
    // A session outside any project needs no project row.
    PLUVO_ASSERT_OK(first_->Exec(ctx_,
                                 "INSERT INTO agent_sessions (session_id, project_id, "
                                 "owner_account_id, updated_at) VALUES ('s1', '', 'acct-1', ?)",
                                 Time::Now()));
  }
  void TearDown() override {
    for (auto& db : {first_, second_}) {
      // SetUp may have stopped before opening one or both pools, so a null one is skipped.
      if (db) {
        PLUVO_EXPECT_OK(db->Close());
      }
    }
  }

  // A row stored as it is, whatever it holds.
  void Store(const std::string& digest, const std::string& body) {
    // Going through the repository instead of WriteHistory lets a test pair any digest with any
    // body, which WriteHistory rules out by computing the digest from the bytes.
    Result<repository::agents::HistorySnapshotWrite> put =
        repository::agents::HistorySnapshotRepository(first_).Put(
            ctx_, {.session_id = "s1",
                   .engine_session_id = kStoredEngineSession,
                   .digest = digest,
                   .account_id = "acct-1",
                   .project_id = "p1",
                   .body = body});
    ASSERT_TRUE(put.ok()) << put.error().Message();
  }

  int64_t Rows() {
    Result<int64_t> rows =
        first_->Get<int64_t>(ctx_, "SELECT count(*) FROM agent_history_snapshots");
    EXPECT_TRUE(rows.ok());
    // A failed count gives -1, which no expected row count can equal.
    return rows.ok() ? *rows : -1;
  }

  Context ctx_;
  testsupport::TempDir backups_;
  // Declared before the pools and so destroyed after them; TearDown has closed them by then.
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> first_;
  std::shared_ptr<sqldb::DB> second_;
};

// Follows one snapshot from a repeated write through a series of refused reads and a refused
// overwrite to its removal.
TEST_F(WeaveDatabaseHistoryTest, WritesOnceAndReadsBackOnlyTheSnapshotItNames) {
  std::shared_ptr<HistoryStore> store = NewDatabaseHistoryStore(first_);
  testsupport::TempDir dir;
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory written,
                             WriteHistory(ctx_, *store, dir.path(), StoredSample()));
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory again,
                             WriteHistory(ctx_, *store, dir.path(), StoredSample()));
  EXPECT_TRUE(written.created);
  // The second write finds identical bytes under the same digest, so it succeeds without adding a
  // row.
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.digest, written.digest);
  EXPECT_EQ(Rows(), 1);
  // The session directory went into the path, but the database store creates nothing below it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/weave-v1"));

  PLUVO_ASSERT_OK_AND_ASSIGN(std::string path,
                             SnapshotPath(dir.path(), kStoredEngineSession, written.digest));
  PLUVO_ASSERT_OK_AND_ASSIGN(
      HistorySnapshot read,
      ReadHistory(ctx_, *store, path, written.digest, "acct-1", "p1", "s1", kStoredEngineSession));
  EXPECT_EQ(read.messages, StoredSample().messages);

  // Bytes that do not hash to the digest they are stored under.
  const std::string wrong_digest = crypto::Sha256Hex("something else");
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeHistory(StoredSample()));
  // The body is a valid snapshot with the right identity, so only the comparison with its digest
  // can refuse it.
  Store(wrong_digest, bytes);
  // A snapshot of another session stored under this one.
  HistorySnapshot foreign = StoredSample();
  foreign.session_id = "s9";
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string foreign_bytes, EncodeHistory(foreign));
  // This digest does match its bytes and the row's account and project columns are right, which
  // leaves the session ID inside the body, s9 instead of s1, as the only reason for refusal.
  const std::string foreign_digest = crypto::Sha256Hex(foreign_bytes);
  Store(foreign_digest, foreign_bytes);

  struct Case {
    std::string name;
    std::string digest;
    std::string account;
    std::string project;
    std::string engine_session;
    std::string message;  // a prefix for kUnreadableHistory
  };
  // Has the same form as the stored engine session ID, so the read fails because no row has this
  // key and not because of the ID's shape.
  const std::string other_engine = "weave-ffffffffffffffffffffffffffffffff";
  const std::string mismatch = "Weave 历史与当前账号和会话不匹配";
  std::vector<Case> cases = {
      {"other account", written.digest, "acct-2", "p1", kStoredEngineSession, mismatch},
      {"other project", written.digest, "acct-1", "p2", kStoredEngineSession, mismatch},
      {"body of another session", foreign_digest, "acct-1", "p1", kStoredEngineSession, mismatch},
      {"digest mismatch", wrong_digest, "acct-1", "p1", kStoredEngineSession,
       "Weave 历史摘要不匹配，原始数据已保留"},
      {"other engine session", written.digest, "acct-1", "p1", other_engine,
       std::string(kUnreadableHistory)},
      {"no such digest", crypto::Sha256Hex("never written"), "acct-1", "p1", kStoredEngineSession,
       std::string(kUnreadableHistory)},
  };
  for (const Case& c : cases) {
    // The path stays the same in every case; the store looks up by key, so only the digest and
    // identity arguments decide the outcome.
    Result<HistorySnapshot> refused =
        ReadHistory(ctx_, *store, path, c.digest, c.account, c.project, "s1", c.engine_session);
    ASSERT_FALSE(refused.ok()) << c.name;
    if (c.message == kUnreadableHistory) {
      EXPECT_TRUE(strings::HasPrefix(refused.error().Message(), kUnreadableHistory))
          << c.name << ": " << refused.error().Message();
    } else {
      EXPECT_EQ(refused.error().Message(), c.message) << c.name;
    }
  }

  // Other bytes already under a snapshot's digest are never replaced.
  HistorySnapshot changed = StoredSample();
  changed.messages.push_back(UserTextMessage("again"));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string changed_bytes, EncodeHistory(changed));
  // The extra space leaves the JSON's meaning alone but changes the bytes, so the write below
  // meets a different body under the digest it computes itself.
  Store(crypto::Sha256Hex(changed_bytes), changed_bytes + " ");
  Result<WrittenHistory> refused = WriteHistory(ctx_, *store, dir.path(), changed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Weave history snapshot changed");

  // Removal takes the named snapshots only.
  RemoveHistorySnapshots(ctx_, *store, dir.path(), "s1", kStoredEngineSession,
                         {written.digest, crypto::Sha256Hex("never written")});
  // With its row gone, the snapshot that was read successfully above now counts as unreadable.
  Result<HistorySnapshot> removed =
      ReadHistory(ctx_, *store, path, written.digest, "acct-1", "p1", "s1", kStoredEngineSession);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(strings::HasPrefix(removed.error().Message(), kUnreadableHistory));
  // Four rows were stored: the sample, the wrong digest, the foreign session and the altered body.
  // Removing the sample leaves three; the refused write and the unknown digest in the removal list
  // changed nothing.
  EXPECT_EQ(Rows(), 3);
}

// Hands a session from instance a to instance b, which share the database but no files, then shows
// that the file store cannot do the same.
TEST_F(WeaveDatabaseHistoryTest, AnotherInstanceAtAnotherPathContinuesTheSession) {
  Endpoint server({weavetest::Text("one"), weavetest::Text("two")});
  RunFixture a;
  RunFixture b;
  ASSERT_NE(a.SessionDir(), b.SessionDir());
  BackendConfig config_a = a.Config(server);
  config_a.history = NewDatabaseHistoryStore(first_);
  BackendConfig config_b = b.Config(server);
  config_b.history = NewDatabaseHistoryStore(second_);

  CoordinatorRunPlan first = a.Plan("run-1");
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult one, a.Run(config_a, first, a.Request(first)));
  ASSERT_TRUE(one.binding);
  EXPECT_TRUE(a.Snapshots().empty());
  EXPECT_EQ(Rows(), 1);  // the checkpointed one of the run's three saves

  // The second instance's preparer, over its own session directory, finds the snapshot the
  // first one checkpointed.
  pluvo::agent::Session session;
  session.id = pluvo::agent::SessionID("s1");
  session.project_id = pluvo::agent::ProjectID("p1");
  session.status = "active";
  session.engine_binding = *one.binding;
  pluvo::agent::Run checkpointed;
  checkpointed.id = pluvo::agent::RunID("run-1");
  checkpointed.session_id = session.id;
  checkpointed.project_id = session.project_id;
  // The last checkpoint names the digest of the one snapshot the run left stored.
  checkpointed.execution = a.control->Checkpoints().back();
  SessionPreparationDependencies deps;
  // Whatever session is asked for, the answer is b's directory, so nothing prepared here can lead
  // back to a's files.
  deps.session_directory = [&b](std::string_view, std::string_view) -> Result<std::string> {
    return b.SessionDir();
  };
  deps.read_session_checkpoint = [&checkpointed](const Context&,
                                                 std::string_view) -> Result<pluvo::agent::Run> {
    return checkpointed;
  };
  std::shared_ptr<SessionPreparer> preparer = NewBackend(config_b).new_session_preparer(deps);
  const Context account = domain::WithAccount(Context::Background(), "acct-1");
  PLUVO_ASSERT_OK_AND_ASSIGN(SessionPreparation prepared, preparer->Prepare(account, session));
  ASSERT_TRUE(prepared.prepare_run);
  PLUVO_ASSERT_OK_AND_ASSIGN(RunHistory history, prepared.prepare_run(account));
  // The path is built from b's own directory although no file exists there; the bytes were found
  // by key.
  EXPECT_TRUE(strings::HasPrefix(history.path, b.SessionDir() + "/weave-v1/"));

  CoordinatorRunPlan second = b.Plan("run-2");
  second.request.engine_binding =
      agentcontracts::AgentEngineBindingState{.configuration_id = one.binding->configuration_id,
                                              .engine_id = one.binding->engine_id,
                                              .session_id = one.binding->session_id,
                                              .instruction_digest = one.binding->instruction_digest,
                                              .runtime_route = one.binding->runtime_route};
  // Path and digest together name the snapshot the second run has to start from.
  second.request.history_bootstrap_path = history.path;
  second.request.history_bootstrap_digest = history.digest;
  pluvo::agent::RunRequest request = b.Request(second);
  // InitialHistory opens a new engine session for a request without a binding, so this is what
  // makes the run continue the old one.
  request.binding = one.binding;
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult two, b.Run(config_b, second, request));
  EXPECT_EQ(two.binding->session_id, one.binding->session_id);
  // Asserted first because the next line indexes the second request.
  ASSERT_EQ(server.Requests().size(), 2u);
  Json body = Json::parse(server.Requests()[1].body);
  // system, first turn, first reply, second turn
  ASSERT_EQ(body["input"].size(), 4u);
  // The first run's reply can reach this request only through the stored snapshot, since b never
  // ran that turn.
  EXPECT_EQ(body["input"][2]["content"][0]["text"], "one");
  EXPECT_TRUE(b.Snapshots().empty());
  // The first run's checkpointed snapshot and the second run's last one.
  EXPECT_EQ(Rows(), 2);

  // Files at the second instance's path hold nothing of it.
  CoordinatorRunPlan third = second;
  third.request.run_id = "run-3";
  pluvo::agent::RunRequest on_files = b.Request(third);
  on_files.binding = one.binding;
  // The plan still names the same path and digest, but this fresh configuration is not given the
  // database store, so the lookup goes to b's directory and finds no file.
  Result<pluvo::agent::RunResult> refused = b.Run(b.Config(server), third, on_files);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(strings::HasPrefix(refused.error().Message(), kUnreadableHistory))
      << refused.error().Message();
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::weave
