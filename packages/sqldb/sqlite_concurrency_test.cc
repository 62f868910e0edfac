/*
 * Runs the SQLite driver and its pool against a real database file to check who waits for whom,
 * what ends a wait, and when a data mark changes. The fixture opens a pool on a fresh path, and a
 * raw connection to the same path takes locks or commits behind the pool's back. Writers of one
 * pool queue at the driver's write gate, while a lock held by the raw connection is met only in
 * SQLite's busy handler. The last two tests compare marks, which carry a connection's id and its
 * version count, so they keep to a single pooled connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

// A connection outside the pool, standing for another process that writes the file.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~OtherWriter() { sqlite3_close(db_); }
  // No busy time-out is set here, so a statement that meets a lock fails at once. Call it only
  // while no connection of the pool holds the write lock.
  void Exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteConcurrencyTest : public ::testing::Test {
 protected:
  // Sets path_ as well, so it must run before an OtherWriter is made from that path.
  std::shared_ptr<DB> Open(int busy_ms, int max_open) {
    path_ = dir_.path() + "/app.db";
    // The driver keeps _busy_timeout for its gate and busy handler. The _pragma entry runs on each
    // connection it opens.
    auto driver = NewSQLiteDriver("file://" + path_ + "?_busy_timeout=" + std::to_string(busy_ms) +
                                  "&_pragma=synchronous(NORMAL)");
    PLUVO_EXPECT_OK(driver);
    auto db = DB::Open(std::move(*driver), {.max_open = max_open, .max_idle = max_open});
    // WAL mode is stored in the file, so setting it through one connection holds for those opened
    // later, the raw one included.
    PLUVO_EXPECT_OK(db->Exec(ctx_, "PRAGMA journal_mode = WAL").error());
    PLUVO_EXPECT_OK(
        db->Exec(ctx_, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, who TEXT)").error());
    return db;
  }

  testing::TempDir dir_;
  std::string path_;
  Context ctx_;
};

TEST_F(SQLiteConcurrencyTest, WritersOfOnePoolNeverSeeBusy) {
  // A short busy time-out: polling writers would starve each other past it.
  auto db = Open(200, 8);
  // Six threads stay below the limit of eight connections, so none waits for a connection and the
  // write lock is what they compete for.
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  std::atomic<int> failures = 0;
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Error err = db->Transaction(ctx_, [&](Handle& tx) -> Error {
          // Read first, then write: a deferred transaction would fail here at once.
          PLUVO_TRY(tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t").error());
          return tx.Exec(ctx_, "INSERT INTO t (who) VALUES (?)", std::to_string(t)).error();
        });
        // Every tenth round also writes outside a transaction, which takes the gate in the
        // driver's Run instead of Begin. That makes 15 updates per thread, and round 0 matches no
        // row but still needs the write lock.
        if (!err && i % 10 == 0) {
          err = db->Exec(ctx_, "UPDATE t SET who = who WHERE id = ?", i).error();
        }
        if (err) {
          std::lock_guard lock(mu);
          // The count rises under the mutex, so exactly one thread finds zero and stores its
          // message.
          if (failures++ == 0) first_failure = err.Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto n = db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
  PLUVO_ASSERT_OK(n);
  // 6 * 150 = 900 rows; the updates add none, so a lost or doubled insert would show here.
  EXPECT_EQ(*n, kThreads * kEach);
}

TEST_F(SQLiteConcurrencyTest, BusyWaitForAnotherWriterEndsWithTheContext) {
  // A busy time-out of ten minutes: only the context can end the wait within the bound
  // below, which leaves a loaded machine all the time it needs.
  auto db = Open(600'000, 2);
  OtherWriter other(path_);
  // Takes the write lock without writing anything. The raw connection does not pass the pool's
  // gate, so the insert below gets through the gate and then waits in the busy handler.
  other.Exec("BEGIN IMMEDIATE");
  auto [timed, cancel] = WithTimeout(ctx_, 100ms);
  auto start = Clock::now();
  // The busy handler sleeps on the context, so its end cuts the current delay short. The driver
  // then reports the context's error in place of SQLITE_BUSY.
  Error err = db->Exec(timed, "INSERT INTO t (who) VALUES ('me')").error();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  EXPECT_LT(Clock::now() - start, 30s) << "the wait must not run to the busy time-out";
  other.Exec("ROLLBACK");
}

TEST_F(SQLiteConcurrencyTest, BusyWaitSucceedsWhenTheLockIsFreedInTime) {
  auto db = Open(5000, 2);
  OtherWriter other(path_);
  other.Exec("BEGIN IMMEDIATE");
  // Frees the lock after about 150 ms. The busy handler's delays add up to 128 ms after nine waits
  // and 178 ms after ten, so the tenth retry is the likely one to succeed, far within the 5000 ms
  // allowed.
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    other.Exec("COMMIT");
  });
  Error err = db->Transaction(
      ctx_, [&](Handle& tx) { return tx.Exec(ctx_, "INSERT INTO t (who) VALUES ('me')").error(); });
  // Joined before the result is checked, because destroying a thread that is still joinable ends
  // the process.
  releaser.join();
  PLUVO_EXPECT_OK(err);
}

TEST_F(SQLiteConcurrencyTest, BusyTimeOutGivesTheBusyError) {
  // With 100 ms the first seven delays take 78 ms, and the eighth is cut from 25 to at most the 22
  // ms that remain. The next call of the handler gives up.
  auto db = Open(100, 2);
  OtherWriter other(path_);
  other.Exec("BEGIN IMMEDIATE");
  auto start = Clock::now();
  Error err = db->Transaction(
      ctx_, [&](Handle& tx) { return tx.Exec(ctx_, "INSERT INTO t (who) VALUES ('me')").error(); });
  auto took = Clock::now() - start;
  other.Exec("ROLLBACK");
  ASSERT_TRUE(err);
  // The driver turns on extended result codes, which keep the primary code in the low byte:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  EXPECT_EQ(SQLiteCode(err) & 0xff, SQLITE_BUSY) << err.Message();
  EXPECT_NE(err.Message().find("database is locked"), std::string::npos);
  EXPECT_GE(took, 90ms);
  // The other writer holds its lock until after the call: only the busy time-out ends the
  // wait, and any bound far above it tells that on a loaded machine too.
  EXPECT_LT(took, 30s);
}

TEST_F(SQLiteConcurrencyTest, WaitForAPooledConnectionEndsWithTheContext) {
  auto db = Open(600'000, 1);
  std::atomic<bool> holding = false;
  std::atomic<bool> release = false;
  std::thread holder([&] {
    db->Transaction(ctx_, [&](Handle&) {
        // Set inside the callback, when the only connection is already lent out; the main thread
        // must not start its call earlier.
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return Error();
      }).Ignore();
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  auto [timed, cancel] = WithTimeout(ctx_, 80ms);
  auto start = Clock::now();
  // A plain read needs neither the gate nor the write lock, so the only thing it can wait for is
  // the connection itself.
  Error err = db->Exec(timed, "SELECT 1").error();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  // The holder lets go only after the call: the context alone ends the wait.
  EXPECT_LT(Clock::now() - start, 30s);
  release = true;
  holder.join();
  // Shows that the abandoned wait did not use up the single slot: the connection comes back and is
  // lent again.
  PLUVO_EXPECT_OK(db->Exec(ctx_, "SELECT 1").error());
  PoolStats stats = db->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.in_use, 0);
}

// A mark read again stays the Same exactly when no one committed to the file since, which
// is what lets a caller keep what it read across calls.
TEST_F(SQLiteConcurrencyTest, AMarkChangesWithEveryCommitToTheFileByAnyone) {
  auto db = Open(5000, 1);  // one connection: every mark below is of the same one
  OtherWriter other(path_);
  // The cases run in this order on one file and one connection, and each is measured against a
  // mark read just before it.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"nothing", [] {}},
      {"a read", [&] { PLUVO_EXPECT_OK(db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t")); }},
      {"a rolled back write",
       [&] {
         Error err = db->Transaction(ctx_, [&](Handle& tx) -> Error {
           PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO t (who) VALUES ('undone')").error());
           return Error("undo");
         });
         EXPECT_EQ(err.Message(), "undo");
       }},
      {"a commit of the connection itself",
       [&] { PLUVO_EXPECT_OK(db->Exec(ctx_, "INSERT INTO t (who) VALUES ('me')").error()); }},
      {"a commit of another connection of the process",
       [&] {
         // This driver has a gate of its own and no busy time-out, so it relies on the first pool
         // being idle at this point.
         auto driver = NewSQLiteDriver("file://" + path_);
         PLUVO_ASSERT_OK(driver);
         auto second = DB::Open(std::move(*driver), {.max_open = 1});
         PLUVO_EXPECT_OK(second->Exec(ctx_, "INSERT INTO t (who) VALUES ('second')").error());
         PLUVO_EXPECT_OK(second->Close());
       }},
      {"a commit of an outside connection",
       [&] { other.Exec("INSERT INTO t (who) VALUES ('x')"); }},
      {"an outside commit after the log started over",
       [&] {
         // Empties the log, so the next commit writes from its start again. A mark based on the
         // log's length could repeat an earlier value here.
         other.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
         other.Exec("INSERT INTO t (who) VALUES ('y')");
       }},
      {"a reopened connection",
       [&] {
         // Dropping the idle connection makes the next ReadMark open another with a new id. The
         // mark differs although nobody committed, since version counts of two connections cannot
         // be compared.
         db->SetMaxIdleConns(0);
         db->SetMaxIdleConns(1);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Result<DataMark> before = db->ReadMark(ctx_);
    PLUVO_ASSERT_OK(before);
    // An empty mark is never the Same as another, so without this check the cases that expect a
    // change would pass with no mark at all.
    ASSERT_FALSE(before->empty());
    change();
    Result<DataMark> after = db->ReadMark(ctx_);
    PLUVO_ASSERT_OK(after);
    // Matches the case names above; a new case that commits nothing must be added here too.
    const bool unchanged = name == "nothing" || name == "a read" || name == "a rolled back write";
    EXPECT_EQ(after->Same(*before), unchanged);
  }
  EXPECT_FALSE(DataMark().Same(DataMark()));
}

// A transaction's marks tell whether it began on the database a mark read earlier saw, and
// what the database it left looks like; a transaction that commits nothing has none.
TEST_F(SQLiteConcurrencyTest, ATransactionsMarksAreThoseOfItsBeginAndItsCommit) {
  auto db = Open(5000, 1);
  OtherWriter other(path_);
  auto insert = [&](Handle& tx) {
    return tx.Exec(ctx_, "INSERT INTO t (who) VALUES ('me')").error();
  };

  Result<DataMark> read = db->ReadMark(ctx_);
  PLUVO_ASSERT_OK(read);
  TxMarks marks;
  PLUVO_ASSERT_OK(db->Transaction(ctx_, insert, {.marks = &marks}));
  // The write transaction's mark is taken once BEGIN IMMEDIATE has started its read. With no
  // commit since ReadMark on the same connection, the two agree.
  EXPECT_TRUE(marks.begin.Same(*read));
  EXPECT_FALSE(marks.commit.Same(*read));
  Result<DataMark> after = db->ReadMark(ctx_);
  PLUVO_ASSERT_OK(after);
  EXPECT_TRUE(after->Same(marks.commit)) << "the commit's mark stands for what it left";

  other.Exec("INSERT INTO t (who) VALUES ('x')");
  PLUVO_ASSERT_OK(db->Transaction(ctx_, insert, {.marks = &marks}));
  // after was read before the outside insert, so the transaction began on a newer state than it
  // describes.
  EXPECT_FALSE(marks.begin.Same(*after)) << "another commit came between";

  const std::vector<std::pair<std::string, std::function<Error()>>> markless = {
      {"rolled back",
       [&] {
         return db->Transaction(ctx_,
                                [&](Handle& tx) -> Error {
                                  PLUVO_TRY(insert(tx));
                                  return Error("undo");
                                },
                                {.marks = &marks});
       }},
      {"read only",
       [&] {
         return db->Transaction(
             ctx_,
             [&](Handle& tx) { return tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t").error(); },
             {.read_only = true, .marks = &marks});
       }},
      {"a savepoint",
       [&] {
         // Only the inner transaction is given marks. It ends as a savepoint and commits nothing
         // to the file itself; that is left to the outer one.
         return db->Transaction(
             ctx_, [&](Handle& tx) { return tx.Transaction(ctx_, insert, {.marks = &marks}); });
       }},
  };
  for (const auto& [name, run] : markless) {
    SCOPED_TRACE(name);
    // Filled with real marks first, so the checks below prove that the run cleared them and did
    // not just leave them empty.
    marks = TxMarks{.begin = *after, .commit = *after};
    Error err = run();
    if (name == "rolled back") {
      EXPECT_EQ(err.Message(), "undo");
    }
    EXPECT_TRUE(marks.begin.empty());
    EXPECT_TRUE(marks.commit.empty());
  }
}

}  // namespace
}  // namespace pluvo::sqldb
