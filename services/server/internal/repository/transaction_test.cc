/*
 * Checks the retry rule from the classification of errors, through the loop and its waits, to
 * Transaction on a real SQLite file. PostgreSQL failures are made with NewDriverError and handed
 * to the loop by the attempt functions, so no server is needed. The SQLite tests then return
 * errors of the retryable kinds from fn and show that it still runs once.
 */
#include "services/server/internal/repository/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/lost_race.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository {
namespace {

using namespace std::chrono_literals;

// Puts the SQLSTATE in the field and in the message, so a test can check either.
Error PostgresError(const char* sqlstate) {
  return sqldb::NewDriverError({.engine = sqldb::Engine::kPostgres,
                                .sqlstate = sqlstate,
                                .message = std::string("ERROR: code ") + sqlstate});
}

// 5 is SQLite's SQLITE_BUSY result code.
Error SQLiteBusy() {
  return sqldb::NewDriverError(
      {.engine = sqldb::Engine::kSQLite, .sqlite_code = 5, .message = "database is locked"});
}

TEST(ErrorClassesTest, Classify) {
  struct Case {
    const char* name;
    Error err;
    bool retryable;
    bool busy;
  };
  // The two answers are separate. The 23505 case is busy by its text but not retryable, because a
  // SQLSTATE in the chain outweighs the wording around it. Errors without any driver code are
  // judged by their text, in whatever letter case.
  const std::vector<Case> cases = {
      {"none", Error(), false, false},
      {"serialization failure", PostgresError("40001"), true, false},
      {"deadlock", Errorf("saving: %w", PostgresError("40P01")), true, false},
      {"other SQLSTATE decides even over busy text",
       Errorf("database is locked: %w", PostgresError("23505")), false, true},
      {"sqlite busy", Errorf("inserting: %w", SQLiteBusy()), true, true},
      {"table locked", Error("database table is locked: projects"), true, true},
      {"code name in capitals", Error("step failed: SQLITE_BUSY"), true, true},
      {"mixed case", Error("Database Is Locked"), true, true},
      {"unrelated", Error("disk I/O error"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryableTransactionError(c.err), c.retryable) << c.name;
    EXPECT_EQ(IsSQLiteBusyError(c.err), c.busy) << c.name;
  }
  // Two layers of wrapping, so the check has to walk the chain and not just look one level down.
  Error twice =
      Errorf("loading project: %w", Errorf("reading row: %w", sqldb::ErrRecordNotFound()));
  EXPECT_TRUE(IsRecordNotFound(twice));
  EXPECT_FALSE(IsRecordNotFound(Error("record not found")));  // identity, not text
}

TEST(RetryTransactionTest, RetriesOnlyRetryableFailuresUpToTheBound) {
  struct Case {
    const char* name;
    std::vector<Error> results;  // per attempt; the last repeats
    int want_attempts;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"success at once", {Error()}, 1, true},
      {"deadlock then success", {PostgresError("40P01"), Error()}, 2, true},
      {"not retryable", {PostgresError("23505")}, 1, false},
      {"always serialization failure", {PostgresError("40001")}, sqldb::kLostRaceAttempts, false},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    auto start = Clock::now();
    Error err = internal::RetryTransaction(Context(), [&] {
      // Holds the index at the last entry: with a single result, attempts 0, 1 and 2 all read
      // results[0], so one 40001 stands for a conflict that never clears.
      size_t i = std::min<size_t>(static_cast<size_t>(attempts), c.results.size() - 1);
      ++attempts;
      return c.results[i];
    });
    EXPECT_EQ(attempts, c.want_attempts) << c.name;
    EXPECT_EQ(err.ok(), c.want_ok) << c.name;
    if (c.want_attempts == sqldb::kLostRaceAttempts) {
      // The last attempt's own error, unwrapped, after at least half of 5+10+...+160 ms of
      // waiting (how long each wait may be at most is told below, by the waits themselves).
      EXPECT_EQ(sqldb::SQLState(err), "40001");
      EXPECT_EQ(err.Message(), "ERROR: code 40001");
      // The nine windows listed in the next test add up to 795 ms, and half of that is 397.5 ms,
      // just above this bound.
      EXPECT_GE(Clock::now() - start, 390ms);
    }
  }
}

TEST(RetryTransactionTest, EachWaitIsDrawnFromAWindowThatDoublesUpToItsCap) {
  struct Case {
    int failed;  // the attempt just failed, from 1
    std::chrono::microseconds most;
  };
  const std::vector<Case> cases = {
      {1, 5ms},   {2, 10ms},  {3, 20ms},  {4, 40ms},  {5, 80ms},
      {6, 160ms}, {7, 160ms}, {8, 160ms}, {9, 160ms},
  };
  for (const Case& c : cases) {
    // Each starts at the opposite end of the range, so the first draw within the window already
    // moves both towards real values.
    std::chrono::microseconds least = c.most, longest{0};
    for (int draw = 0; draw < 200; ++draw) {
      const std::chrono::microseconds wait = sqldb::LostRaceWait(c.failed);
      least = std::min(least, wait);
      longest = std::max(longest, wait);
    }
    // A wait falls in the upper half of its window: after attempt 3, whose window is 20 ms,
    // between 10 and 20 ms.
    EXPECT_GE(least, c.most / 2) << "after attempt " << c.failed;
    EXPECT_LE(longest, c.most) << "after attempt " << c.failed;
    // 200 equal draws would mean a fixed wait, and transactions that collided once would then come
    // back in step.
    EXPECT_LT(least, longest) << "after attempt " << c.failed << ": the waits are drawn";
  }
}

TEST(RetryTransactionTest, StopsWhenTheContextEnds) {
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  int attempts = 0;
  // The attempt would succeed if called, so the cancel error and the count of 0 together show that
  // the context is checked before the first run.
  Error err = internal::RetryTransaction(ended, [&] {
    ++attempts;
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_EQ(attempts, 0);

  // Ends during the waits between attempts: the deadline comes well after the first attempt,
  // which runs at once, and before the last, since the waits ahead of it take 390 ms at least
  // however slow the machine.
  auto [timed, cancel_timed] = WithTimeout(Context(), 200ms);
  attempts = 0;
  err = internal::RetryTransaction(timed, [&] {
    ++attempts;
    return PostgresError("40001");
  });
  // The context's error is returned in place of the 40001 from the last attempt.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  EXPECT_GE(attempts, 1);
  EXPECT_LT(attempts, sqldb::kLostRaceAttempts);
}

class SQLiteTransactionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so no test meets a null db_.
  void SetUp() override {
    auto db = OpenSQLite(ctx_, dir_.path() + "/app.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    // The file now has a table but still version 0, which a second ordinary open would refuse, so
    // the tests share this one handle.
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE TABLE t (x INTEGER)").error());
  }
  sqldb::testing::TempDir dir_;
  Context ctx_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(SQLiteTransactionTest, RunsOnceAndReturnsTheFailureUnchanged) {
  int runs = 0;
  // The error classifier calls this one retryable, so a single run shows that the engine decides
  // here, not the kind of error.
  Error busy = SQLiteBusy();
  Error err = Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
    ++runs;
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (1)").error());
    return busy;
  });
  EXPECT_EQ(runs, 1) << "SQLite waits inside the connection instead of retrying";
  // The very same error object comes back, not a wrapped or rebuilt one.
  EXPECT_TRUE(err.SameAs(busy));
  auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
  PLUVO_ASSERT_OK(n);
  // fn failed after its insert, so an empty table proves the rollback.
  EXPECT_EQ(*n, 0);
}

TEST_F(SQLiteTransactionTest, InsideATransactionItIsASavepoint) {
  int inner_runs = 0;
  Error err = Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (1)").error());
    Error inner = Transaction(ctx_, tx, [&](sqldb::Handle& sp) -> Error {
      ++inner_runs;
      PLUVO_TRY(sp.Exec(ctx_, "INSERT INTO t VALUES (2)").error());
      // Fails after the insert, so row 2 is undone with the savepoint while the outer transaction
      // stays usable.
      return PostgresError("40001");
    });
    // The outer fn goes on only if the inner error arrived with its SQLSTATE intact; otherwise it
    // fails and the assertion below reports it.
    if (sqldb::SQLState(inner) != "40001") return Error("inner failure lost");
    return tx.Exec(ctx_, "INSERT INTO t VALUES (3)").error();
  });
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(inner_runs, 1);
  auto rows = db_->Select<int64_t>(ctx_, "SELECT x FROM t ORDER BY x");
  PLUVO_ASSERT_OK(rows);
  // Rows 1 and 3 were written on either side of the failed savepoint and are committed together.
  EXPECT_EQ(*rows, (std::vector<int64_t>{1, 3}));
}

TEST_F(SQLiteTransactionTest, EndedContextRunsNothing) {
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  bool ran = false;
  Error err = Transaction(ended, *db_, [&](sqldb::Handle&) {
    ran = true;
    return Error();
  });
  // The context is checked before fn is called, so an ended one leaves the database untouched.
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pluvo::repository
