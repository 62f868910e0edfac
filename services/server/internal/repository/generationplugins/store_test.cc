/*
 * Checks the store at three levels: the shared store contract on SQLite, then the locking, payload
 * and revision rules on each configured engine, and finally how damaged rows are treated. The
 * fixture opens one store per test, which holds the lock file until the test or TearDown closes
 * it. Tests write through the store and then look at the tables with plain SQL, so that what is
 * stored is checked apart from what the store reads back.
 */
#include "services/server/internal/repository/generationplugins/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/testing/store_contract.h"
#include "packages/generationengine/tasks/testing/task_records.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/generationplugins/execution_codec.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::generationplugins {
namespace {

using generationengine::tasks::ErrRevisionConflict;
using generationengine::tasks::ErrTaskNotFound;
using generationengine::tasks::Task;
using generationengine::tasks::testing::QueuedTask;
using generationengine::tasks::testing::RunningTask;
using generationengine::tasks::testing::StoreContractTest;
using projects::testing::TestEngine;

// What PayloadDigest must return when there is neither a result nor a pending submission. It is a
// literal, so a change to the hashing shows up even if writing and reading change together.
constexpr char kEmptyPayloadDigest[] =
    "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d";

// A fresh SQLite workspace database per store, kept alive as long as the store.
std::shared_ptr<generationengine::tasks::Store> NewSQLiteStore() {
  auto dir = std::make_shared<sqldb::testing::TempDir>();
  auto db = OpenSQLite(Context(), dir->path() + "/app.db");
  EXPECT_TRUE(db.ok());
  EXPECT_FALSE(EnsureWorkspaceSchema(Context(), **db));
  auto store = Store::Open(*db, dir->path() + "/.quorvel-pluvo/generation-plugins.lock");
  EXPECT_TRUE(store.ok());
  std::shared_ptr<Store> held = *store;
  std::shared_ptr<sqldb::DB> database = *db;
  // The returned pointer owns nothing itself; its deleter holds the store, the database and the
  // directory. The order inside matters: the store closes and is dropped while its database is
  // open, then the database closes, and the directory is released with the deleter, after both.
  return std::shared_ptr<generationengine::tasks::Store>(
      held.get(), [held, database, dir](generationengine::tasks::Store*) mutable {
        held->Close().Ignore();
        held.reset();
        database->Close().Ignore();
      });
}

// Runs the shared contract tests against this store; the factory builds a new database for each
// store it is asked for.
INSTANTIATE_TEST_SUITE_P(SQLite, StoreContractTest,
                         ::testing::Values(generationengine::tasks::testing::StoreFactory{
                             "SQLite", [] { return NewSQLiteStore(); }}),
                         [](const auto&) { return std::string("Store"); });

// Runs each test against the engine given by the parameter, with a store already open on the
// fixture's database. It reads rows directly, past the store's own checks, so a test can see or
// damage what is stored.
class ExecutionStoreTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // The base may skip or fail, for instance without a database to use. Stopping here leaves
    // store_ null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = Store::Open(db_, LockPath());
    PLUVO_ASSERT_OK(store);
    store_ = *store;
  }
  void TearDown() override {
    if (store_) {
      // Tests that closed the store themselves pass here too, because a second Close succeeds. It
      // must come before the base tears the database down.
      PLUVO_EXPECT_OK(store_->Close());
    }
    store_.reset();
    RegistryDatabaseTest::TearDown();
  }

  std::string LockPath() const {
    return dir_.path() + "/ws/.quorvel-pluvo/generation-plugins.lock";
  }
  bool SQLite() const { return GetParam() == TestEngine::kSQLite; }

  template <typename... A>
  void Exec(std::string_view sql, A&&... args) {
    Error err = db_->Exec(ctx_, sql, std::forward<A>(args)...).error();
    PLUVO_ASSERT_OK(err) << sql;
  }
  // Runs a statement with the schema's checks off, for rows the store itself never writes:
  // SQLite skips them for the transaction, the throwaway PostgreSQL database drops them.
  void ExecUnchecked(const std::string& sql) {
    // Only check constraints (contype 'c') are dropped, so primary keys and unique constraints
    // still hold. They are not restored afterwards.
    if (!SQLite()) {
      auto checks =
          db_->Select<std::string>(ctx_,
                                   "SELECT conname FROM pg_constraint WHERE contype = 'c' AND "
                                   "conrelid = 'generation_plugin_executions'::regclass");
      PLUVO_ASSERT_OK(checks);
      for (const std::string& name : *checks) {
        Exec("ALTER TABLE generation_plugin_executions DROP CONSTRAINT \"" + name + "\"");
      }
      Exec(sql);
      return;
    }
    Error err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(tx.Exec(ctx_, "PRAGMA ignore_check_constraints = ON").error());
      // The statement's error is kept until the checks are back on; returning it at once would
      // leave the connection with its checks off.
      Error changed = tx.Exec(ctx_, sql).error();
      PLUVO_TRY(tx.Exec(ctx_, "PRAGMA ignore_check_constraints = OFF").error());
      return changed;
    });
    PLUVO_ASSERT_OK(err) << sql;
  }
  // Returns a blank row after recording a failure, so the caller's comparisons go on and report as
  // well.
  PayloadModel Payload(const std::string& id) {
    auto row = db_->Get<PayloadModel>(
        ctx_,
        "SELECT id, digest, result_json, pending_json FROM generation_plugin_execution_payloads "
        "WHERE id = ?",
        id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : PayloadModel{};
  }
  // Joins the two stored flags into one text, needs_recovery first: "10" is a task to recover that
  // is not busy.
  std::string Flags(const std::string& id) {
    auto row = db_->Get<Model>(ctx_,
                               "SELECT id, revision, status, queue_order, provider, plugin_id, "
                               "target_id, needs_recovery, busy, payload FROM "
                               "generation_plugin_executions WHERE id = ?",
                               id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? std::to_string(row->needs_recovery) + std::to_string(row->busy) : "";
  }
  // Comparing the JSON compares two tasks in all their serialized fields at once.
  static std::string Json(const Task& task) { return json::MarshalChecked(task).value(); }

  std::shared_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ExecutionStoreTest, projects::testing::kEngines,
                         projects::testing::EngineName);

// The fixture's store already holds the lock, so a second Open on the same path must fail even
// within one process. After Close the path can be taken again, which shows that the release is
// real and not just a flag.
TEST_P(ExecutionStoreTest, TheLockFileExcludesASecondOwnerUntilClose) {
  Result<std::shared_ptr<Store>> second = Store::Open(db_, LockPath());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "workspace plugin executions are already owned by another host");
  EXPECT_TRUE(Is(second.error(), ErrExecutionsOwnedElsewhere()));

  PLUVO_ASSERT_OK(store_->Close());
  PLUVO_EXPECT_OK(store_->Close());
  second = Store::Open(db_, LockPath());
  PLUVO_ASSERT_OK(second);
  PLUVO_EXPECT_OK((*second)->Close());

  // A null database and an empty path are each refused with the other argument valid, so each half
  // of the condition is exercised.
  for (auto [db, path] : {std::pair{std::shared_ptr<sqldb::Handle>(), LockPath()},
                          std::pair{std::shared_ptr<sqldb::Handle>(db_), std::string()}}) {
    Result<std::shared_ptr<Store>> refused = Store::Open(db, path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "plugin execution database and lock path are required");
  }
}

TEST_P(ExecutionStoreTest, AClosedStoreRefusesEveryOperation) {
  // The row exists before the close, so Get cannot fail merely because the task is missing.
  PLUVO_ASSERT_OK(store_->Create(ctx_, QueuedTask("t", 1)));
  PLUVO_ASSERT_OK(store_->Close());
  EXPECT_TRUE(Is(store_->Get(ctx_, "t").error(), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->List(ctx_).error(), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->Create(ctx_, QueuedTask("u", 2)), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->Busy(ctx_, {}).error(), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->RecoveryHighWater(ctx_).error(), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->RecoveryPage(ctx_, 0, 10).error(), ErrStoreClosed()));
  PLUVO_EXPECT_OK(store_->Close());
}

// Follows a task through both rows: a running one with neither value, a queued one with a pending
// submission, and the first one again once it has a result. Each time the stored row is checked as
// well as the task read back.
TEST_P(ExecutionStoreTest, ResultAndPendingLiveInThePayloadRow) {
  Task running = RunningTask("run", 1);
  PLUVO_ASSERT_OK(store_->Create(ctx_, running));
  // The payload row exists even with nothing to hold; decoding refuses an execution that lacks
  // one.
  PayloadModel empty = Payload("run");
  EXPECT_EQ(empty.result_json, "");
  EXPECT_EQ(empty.pending_json, "");
  EXPECT_EQ(empty.digest, kEmptyPayloadDigest);
  EXPECT_EQ(PayloadDigest("", ""), kEmptyPayloadDigest);
  Result<Task> back = store_->Get(ctx_, "run");
  PLUVO_ASSERT_OK(back);
  EXPECT_FALSE(back->result.has_value());
  EXPECT_FALSE(back->pending.has_value());
  EXPECT_EQ(Json(*back), Json(running));

  const Task queued = QueuedTask("queued", 2);
  PLUVO_ASSERT_OK(store_->Create(ctx_, queued));
  PayloadModel pending = Payload("queued");
  EXPECT_EQ(pending.pending_json, json::MarshalChecked(*queued.pending).value());
  auto payload = db_->Get<std::string>(
      ctx_, "SELECT payload FROM generation_plugin_executions WHERE id = 'queued'");
  PLUVO_ASSERT_OK(payload);
  // The submission must not be stored twice, so its key may not appear in the execution's own
  // JSON.
  EXPECT_EQ(payload->find("\"pending\""), std::string::npos) << *payload;

  Task done = running;
  // Update is given 1 as the expected revision, so the task has to carry 2.
  done.revision = 2;
  done.status = "completed";
  done.slot_held = false;
  done.progress = 1;
  done.result = generationengine::Response{.id = "r1", .status = "completed", .text = "hi"};
  done.result->failure = generationengine::PublicError{.code = "c", .message = "m"};
  PLUVO_ASSERT_OK(store_->Update(ctx_, done, 1));
  PayloadModel with_result = Payload("run");
  EXPECT_NE(with_result.digest, kEmptyPayloadDigest);
  EXPECT_EQ(with_result.digest, PayloadDigest(with_result.result_json, ""));
  // Pins the stored spelling of the keys. Decoding lets unknown fields pass, so a renamed key
  // would lose the failure from old rows without any error.
  EXPECT_NE(with_result.result_json.find("\"Failure\":{\"code\":\"c\",\"message\":\"m\"}"),
            std::string::npos)
      << with_result.result_json;
  back = store_->Get(ctx_, "run");
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(Json(*back), Json(done));
}

// A trigger logs each UPDATE of a payload row, which makes skipped rewrites countable. The insert
// made by Create does not fire it.
TEST_P(ExecutionStoreTest, AnUnchangedPayloadIsNotRewritten) {
  if (SQLite()) {
    Exec("CREATE TABLE payload_writes (id TEXT NOT NULL)");
    Exec(
        "CREATE TRIGGER count_payload_writes AFTER UPDATE ON generation_plugin_execution_payloads "
        "BEGIN INSERT INTO payload_writes (id) VALUES (new.id); END");
  } else {
    // PostgreSQL triggers call a function, so the logging insert is defined separately here, while
    // SQLite takes it inline.
    Exec("CREATE TABLE payload_writes (id TEXT NOT NULL)");
    Exec(
        "CREATE FUNCTION count_payload_write() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN INSERT INTO payload_writes (id) VALUES (NEW.id); RETURN NEW; END'");
    Exec(
        "CREATE TRIGGER count_payload_writes AFTER UPDATE ON generation_plugin_execution_payloads "
        "FOR EACH ROW EXECUTE FUNCTION count_payload_write()");
  }
  Task task = RunningTask("t", 1);
  PLUVO_ASSERT_OK(store_->Create(ctx_, task));
  task.revision = 2;
  // Progress is part of the execution row. The payload texts stay empty, the digest stays equal,
  // and the count must remain 0.
  task.progress = 0.5;
  PLUVO_ASSERT_OK(store_->Update(ctx_, task, 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payload_writes"), 0);
  task.revision = 3;
  // Now the result text changes and the digest with it, so exactly one rewrite is logged.
  task.result = generationengine::Response{.text = "partial"};
  PLUVO_ASSERT_OK(store_->Update(ctx_, task, 2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payload_writes"), 1);
  EXPECT_EQ(Payload("t").digest, PayloadDigest(Payload("t").result_json, ""));
}

// Stores six tasks with queue orders 1 to 6 and compares their flag columns with the expected
// pairs, then queries through those flags. The two canceled tasks both have a remote cancellation
// pending, yet only the one built from a queued task needs recovery.
TEST_P(ExecutionStoreTest, DerivedFlagsFollowTheTask) {
  Task completed = RunningTask("completed", 3);
  completed.status = "completed";
  completed.slot_held = false;
  Task canceled_unsent = QueuedTask("canceled-unsent", 4);
  canceled_unsent.pending.reset();
  canceled_unsent.status = "canceled";
  canceled_unsent.remote_cancellation = "pending";
  Task canceled_sent = RunningTask("canceled-sent", 5);
  canceled_sent.status = "canceled";
  canceled_sent.slot_held = false;
  canceled_sent.remote_cancellation = "pending";
  Task unknown_held = RunningTask("unknown-held", 6);
  unknown_held.status = "unknown";
  const struct {
    Task task;
    std::string flags;  // needs_recovery, busy
  } cases[] = {
      {QueuedTask("queued", 1), "11"},
      {RunningTask("running", 2), "11"},
      {completed, "00"},
      {canceled_unsent, "10"},
      {canceled_sent, "00"},
      {unknown_held, "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task.id);
    PLUVO_ASSERT_OK(store_->Create(ctx_, c.task));
    EXPECT_EQ(Flags(c.task.id), c.flags);
  }
  EXPECT_THAT(store_->RecoveryHighWater(ctx_), testsupport::IsOkAndHolds(6u));
  // Starting after 1 leaves out "queued", whose order is exactly 1. Orders 3 and 5 lack the
  // recovery flag, so 2, 4 and 6 remain, in that order. The limit of 256 is the largest one
  // accepted.
  Result<std::vector<Task>> page = store_->RecoveryPage(ctx_, 1, 256);
  PLUVO_ASSERT_OK(page);
  std::vector<std::string> ids;
  for (const Task& t : *page) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"running", "canceled-unsent", "unknown-held"}));
  EXPECT_THAT(store_->Busy(ctx_, {.plugin_id = "p"}), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(store_->Busy(ctx_, {.plugin_id = "other"}), testsupport::IsOkAndHolds(false));
  // The values just outside the accepted range on both sides.
  for (int limit : {0, 257}) {
    Result<std::vector<Task>> refused = store_->RecoveryPage(ctx_, 0, limit);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "recovery page limit must be 1-256");
  }
}

// Goes through the ways a write can lose: a wrong first revision, a queue order already taken,
// numbers at the edge of the signed range, and a race between two writers. All of them must give
// the same conflict error.
TEST_P(ExecutionStoreTest, WritesNeedTheNextRevisionAndKeepTheQueueOrder) {
  const Task task = QueuedTask("t", 7);
  Task second = task;
  // Create accepts only revision 1, so this is refused before any SQL runs.
  second.revision = 2;
  EXPECT_TRUE(Is(store_->Create(ctx_, second), ErrRevisionConflict()));
  PLUVO_ASSERT_OK(store_->Create(ctx_, task));
  // The id is new but queue order 7 is taken, so the insert adds no row and the store reports a
  // conflict.
  EXPECT_TRUE(Is(store_->Create(ctx_, QueuedTask("other", 7)), ErrRevisionConflict()));
  Task ceiling = task;
  // The largest storable revision passes the range check, since the expected one is just below the
  // limit. The conflict comes from the table, where the task is still at revision 1.
  ceiling.revision = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(Is(store_->Update(ctx_, ceiling, ceiling.revision - 1), ErrRevisionConflict()));
  Task huge_order =
      QueuedTask("huge", static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1);
  // One above the signed maximum would turn negative in the column, so it has to be refused before
  // the cast.
  EXPECT_TRUE(Is(store_->Create(ctx_, huge_order), ErrRevisionConflict()));

  // Two writers from the same revision: exactly one wins.
  Task a = RunningTask("t", 7);
  a.revision = 2;
  Task b = a;
  b.issue = "b";
  Error err_a, err_b;
  // Both threads expect revision 1 and write revision 2. Whichever update lands first moves the
  // row on, and the other then matches nothing. Each thread sets its own error, and both are read
  // only after the joins.
  std::thread ta([&] { err_a = store_->Update(ctx_, a, 1); });
  std::thread tb([&] { err_b = store_->Update(ctx_, b, 1); });
  ta.join();
  tb.join();
  // Unequal outcomes mean one success and one failure; two wins or two losses would both fail
  // here.
  EXPECT_NE(err_a.ok(), err_b.ok()) << err_a.Message() << " / " << err_b.Message();
  const Error& lost = err_a ? err_a : err_b;
  EXPECT_TRUE(Is(lost, ErrRevisionConflict())) << lost.Message();
  EXPECT_TRUE(Is(store_->Get(ctx_, "missing").error(), ErrTaskNotFound()));
}

// Damages one stored pair in a different way per case, next to a good one. Each read that meets
// the bad row must fail with the record error, the row must remain, and the good task must still
// load by itself.
TEST_P(ExecutionStoreTest, ABadRowFailsEveryReadAndIsKept) {
  struct Case {
    std::string name;
    std::string sql;
    bool unchecked = false;  // needs the schema's checks off
  };
  // Cases that the schema itself lets through. The undecodable result gets a matching digest on
  // purpose: otherwise the digest check would refuse it first and the parse of '[1]', an array in
  // place of an object, would never be reached.
  std::vector<Case> cases = {
      {"wrong digest",
       "UPDATE generation_plugin_execution_payloads SET digest = 'bad' WHERE id = 'bad'"},
      {"missing payload row", "DELETE FROM generation_plugin_execution_payloads WHERE id = 'bad'"},
      {"undecodable result",
       "UPDATE generation_plugin_execution_payloads SET result_json = '[1]', digest = '" +
           PayloadDigest("[1]", "") + "' WHERE id = 'bad'"},
  };
  // The replace depends on how the version is spelled in the stored JSON. If that text did not
  // occur, the row would stay valid and the reads below would succeed, failing the test.
  cases.push_back({"version 2",
                   "UPDATE generation_plugin_executions SET payload = "
                   "replace(payload, '\"version\":3', '\"version\":2') WHERE id = 'bad'",
                   true});
  // The JSON still describes a running task, for which the busy flag is recomputed as 1, so the
  // stored 0 contradicts it.
  cases.push_back({"busy disagrees",
                   "UPDATE generation_plugin_executions SET busy = 0 WHERE id = 'bad'", true});
  // The column now says 9 while the JSON still says 2.
  cases.push_back({"queue order disagrees",
                   "UPDATE generation_plugin_executions SET queue_order = 9 WHERE id = 'bad'",
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM generation_plugin_executions");
    PLUVO_ASSERT_OK(store_->Create(ctx_, QueuedTask("good", 1)));
    Task bad = RunningTask("bad", 2);
    PLUVO_ASSERT_OK(store_->Create(ctx_, bad));
    if (c.unchecked) {
      ExecUnchecked(c.sql);
    } else {
      Exec(c.sql);
    }
    const std::string kept = Json(bad);
    // List and RecoveryPage also cover the good task, which comes first in the recovery order;
    // they must still fail as a whole and not return it alone. The bad row is part of the page
    // because it keeps its recovery flag in all cases.
    for (const Error& err : {store_->Get(ctx_, "bad").error(), store_->List(ctx_).error(),
                             store_->RecoveryPage(ctx_, 0, 10).error()}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "invalid plugin execution record; original data preserved");
      EXPECT_TRUE(Is(err, ErrInvalidExecutionRecord()));
    }
    // A refused row is neither deleted nor hidden from plain SQL.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_plugin_executions WHERE id = 'bad'"), 1);
    // Get reads just the row it was asked for, so the damaged neighbour does not affect it.
    PLUVO_EXPECT_OK(store_->Get(ctx_, "good"));
  }
}

}  // namespace
}  // namespace pluvo::repository::generationplugins
