/*
 * Runs the pool, its transactions and the decoding of rows against real SQLite files in a
 * temporary directory. The fixture opens a fresh database with an items table before each of its
 * tests, and the tests reach it through db_ or through the Handle a transaction passes to its
 * callback. Tests that need other limits, a clock, a converter or a count of connections open a
 * second database beside it. Pool tests use threads and wait on Stats().waiting, so that a caller
 * is known to be queued before the connection it waits for is given back.
 */
#include "packages/sqldb/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/pipelined_writes.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/column_text_check.h"
#include "packages/sqldb/testing/item_row.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

using Item = testing::ItemRow;

// Members are destroyed in reverse order, so db_ lets go of its pool before dir_ goes. Keep dir_
// declared first.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the database name would point at the root of the file system. A fatal
    // failure in SetUp also makes gtest skip the test body, so no test runs on a null db_.
    ASSERT_FALSE(dir_.path().empty());
    db_ = OpenFile("app.db", {.max_open = 4, .max_idle = 2});
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_,
                  "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                  "score REAL, data BLOB, seen_at TEXT, done INTEGER NOT NULL DEFAULT 0)")
            .error());
  }

  std::shared_ptr<DB> OpenFile(const std::string& name, Options options) {
    auto driver = NewSQLiteDriver("file://" + dir_.path() + "/" + name +
                                  "?_pragma=foreign_keys(1)&_pragma=busy_timeout(2000)");
    PLUVO_EXPECT_OK(driver);
    auto db = DB::Open(std::move(*driver), std::move(options));
    PLUVO_EXPECT_OK(db->Exec(ctx_, "PRAGMA journal_mode = WAL").error());
    return db;
  }

  // Takes a Handle, so it counts both through the pool and inside a transaction. A failed query
  // gives -1, which no real count equals, so the caller's comparison fails as well.
  int64_t Count(Handle& h) {
    Result<int64_t> n = h.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items");
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  testing::TempDir dir_;
  Context ctx_;
  std::shared_ptr<DB> db_;
};

TEST_F(DBTest, RowsScanIntoStructsAndValues) {
  // The last digits are not zero, so a time cut to micro- or milliseconds on its way through the
  // TEXT column would not compare equal.
  Time seen = Time::FromUnixNano(1714550950123456789);
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO items (id, name, score, data, seen_at, done) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            1, "one", 1.5, Bytes{0, 1, 2}, seen, true)
                      .error());
  // Leaves score, data and seen_at out, so they are NULL in row 2, while done takes its default of
  // 0.
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", 2, std::string("two")).error());

  auto items = db_->Select<Item>(ctx_, "SELECT * FROM items ORDER BY id");
  PLUVO_ASSERT_OK(items);
  ASSERT_EQ(items->size(), 2u);
  const Item& first = (*items)[0];
  EXPECT_EQ(first.name, "one");
  EXPECT_EQ(first.score, 1.5);
  EXPECT_EQ(first.data, (Bytes{0, 1, 2}));
  // NULL has to arrive as an empty optional, not as empty bytes, a zero score or a zero time.
  EXPECT_FALSE((*items)[1].data.has_value());
  ASSERT_TRUE(first.seen_at.has_value());
  EXPECT_EQ(*first.seen_at, seen);
  EXPECT_TRUE(first.done);
  EXPECT_FALSE((*items)[1].score.has_value());
  EXPECT_FALSE((*items)[1].seen_at.has_value());

  // A struct is filled by column name, whatever the order.
  auto partial = db_->Get<Item>(ctx_, "SELECT name, id FROM items WHERE id = ?", 2);
  PLUVO_ASSERT_OK(partial);
  EXPECT_EQ(partial->id, 2);
  EXPECT_EQ(partial->name, "two");

  // Get needs a row: finding none is an error of its own kind, which callers tell apart with Is.
  auto missing = db_->Get<Item>(ctx_, "SELECT * FROM items WHERE id = ?", 99);
  EXPECT_TRUE(Is(missing.error(), ErrRecordNotFound()));

  // A result column without a field to go to fails the whole read and is named in the error; it is
  // not dropped silently.
  auto unknown = db_->Select<Item>(ctx_, "SELECT id, name AS title FROM items");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("\"title\""), std::string::npos);

  // Row 2 has a NULL score, and a plain std::string cannot express NULL. The read fails and names
  // the column instead of giving an empty text.
  auto null_into_text = db_->Select<std::string>(ctx_, "SELECT score FROM items WHERE id = 2");
  ASSERT_FALSE(null_into_text.ok());
  EXPECT_NE(null_into_text.error().Message().find("column score"), std::string::npos);

  int64_t id = 0;
  std::string name;
  // The arguments of the statement follow the callback, so the closing 1 is the value of the
  // placeholder.
  PLUVO_ASSERT_OK(db_->ForEach(
      ctx_, "SELECT id, name FROM items WHERE id = ?",
      [&](const Row& row) { return row.Scan(&id, &name); }, 1));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "one");
}

// A column's text as the engine gives it, read back to the same value; NULL, numbers and
// bytes are not text.
TEST_F(DBTest, ColumnTextGivesOnlyTextAsTheEngineHoldsIt) {
  testing::ExpectColumnTextOfItems(ctx_, *db_, Time::FromUnixNano(1714550950123456789));
}

// Long texts are bound as terminated when they hold no NUL; one that does must still reach
// the engine, its functions and the row whole.
TEST_F(DBTest, BoundTextsReachTheEngineWholeWithOrWithoutANul) {
  // SQLite's length() of a text stops at the first NUL, so the body is cast to BLOB to count all
  // its bytes. A body cut on the way in then disagrees with the bytes column and the CHECK refuses
  // the insert.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TABLE docs (id INTEGER PRIMARY KEY, bytes INTEGER NOT NULL, "
                            "body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) = bytes))")
                      .error());
  const std::string long_text(64 * 1024, 'x');
  // The third text has 65536 + 1 bytes with its NUL at index 1000. Bound as a terminated string it
  // would arrive as 1000 bytes against a stated 65537. The fourth has the same size and would lose
  // just its last byte.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"short", "a few words"},
      {"long", long_text},
      {"long with a NUL inside", long_text.substr(0, 1000) + '\0' + long_text.substr(1000)},
      {"long ending in a NUL", long_text + '\0'},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, so each needs its own primary key.
    ++id;
    // The CHECK sees the bound value as a function of the statement reads it.
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO docs (id, bytes, body) VALUES (?, ?, ?)", id,
                              static_cast<int64_t>(c.text.size()), c.text)
                        .error());
    auto bytes =
        db_->Get<int64_t>(ctx_, "SELECT length(CAST(body AS BLOB)) FROM docs WHERE id = ?", id);
    PLUVO_ASSERT_OK(bytes);
    EXPECT_EQ(*bytes, static_cast<int64_t>(c.text.size()));
    auto body = db_->Get<std::string>(ctx_, "SELECT body FROM docs WHERE id = ?", id);
    PLUVO_ASSERT_OK(body);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both 64 KiB texts.
    EXPECT_TRUE(*body == c.text);
    // A comparison with the bound value itself, as a WHERE sees it.
    auto same =
        db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM docs WHERE id = ? AND body = ?", id, c.text);
    PLUVO_ASSERT_OK(same);
    EXPECT_EQ(*same, 1);
  }
}

TEST_F(DBTest, ListArgumentsExpand) {
  for (int i = 1; i <= 5; ++i) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", i, "n").error());
  }
  // The one placeholder after IN grows to take three values, and "n" must still land on the name
  // that follows. Of 2, 4 and 9 only the first two exist among the ids 1 to 5.
  auto ids =
      db_->Select<int64_t>(ctx_, "SELECT id FROM items WHERE id IN ? AND name = ? ORDER BY id",
                           std::vector<int>{2, 4, 9}, "n");
  PLUVO_ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{2, 4}));
  // An empty list must still give a valid statement, and one that matches no row: the DELETE
  // succeeds, affects 0 rows and leaves all 5.
  auto none = db_->Exec(ctx_, "DELETE FROM items WHERE id IN ?", std::vector<int>{});
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(none->rows_affected, 0);
  EXPECT_EQ(Count(*db_), 5);
}

TEST_F(DBTest, StatementShapesAreChecked) {
  // The number of placeholders is compared with the number of arguments, and the message gives
  // both.
  auto mismatch = db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", 1);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().Message().find("2 placeholders but 1 arguments"), std::string::npos);

  // A script without arguments runs every statement; with arguments it is refused.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE TABLE a (x); CREATE TABLE b (y);\n-- done").error());
  PLUVO_EXPECT_OK(db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM b"));
  // The refusal has to come before the first statement runs; otherwise table a would hold one row
  // in the next check.
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO a VALUES (?); INSERT INTO b VALUES (1)", 1).ok());
  EXPECT_EQ(*db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM a"), 0) << "nothing of it ran";
  // A query that returns rows must be a single statement, even without arguments.
  EXPECT_FALSE(db_->Get<int64_t>(ctx_, "SELECT 1; SELECT 2").ok());

  auto syntax = db_->Exec(ctx_, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax.ok());
  // SQLITE_ERROR is SQLite's general code, so the engine's message must survive too: it is what
  // names the missing table.
  EXPECT_EQ(SQLiteCode(syntax.error()), SQLITE_ERROR);
  EXPECT_NE(syntax.error().Message().find("no such table: nowhere"), std::string::npos);
}

TEST_F(DBTest, TrailingCommentsAreNotAnotherStatement) {
  auto answer = db_->Get<int64_t>(ctx_, "SELECT 41 + 1; -- the answer");
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(*answer, 42);
  // After the first semicolon come a comment and a lone semicolon. Neither is a statement, so the
  // argument is still accepted.
  auto block = db_->Get<int64_t>(ctx_, "SELECT ?;\n/* one value */ ;", 7);
  PLUVO_ASSERT_OK(block);
  EXPECT_EQ(*block, 7);
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?); -- one row", 1, "a").error());
  EXPECT_EQ(Count(*db_), 1);
  // A comment does not hide a statement that follows it.
  EXPECT_FALSE(db_->Get<int64_t>(ctx_, "SELECT 1; /* then */ SELECT 2").ok());
  // The line comment ends at the newline, so a second DELETE follows. Row 1 exists, so running
  // either statement would bring the count below from 1 to 0.
  EXPECT_FALSE(db_->Exec(ctx_, "DELETE FROM items WHERE id = ?; -- x\nDELETE FROM items", 1).ok());
  EXPECT_EQ(Count(*db_), 1);
}

TEST_F(DBTest, SameQueryNestedInsideItsOwnRowLoop) {
  for (int i = 1; i <= 3; ++i) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", i, "n").error());
  }
  // Both loops run on the transaction's one connection. Each of the 3 outer rows adds the 3 ids of
  // the inner query, which makes 9; an outer loop cut short by the nested call would give less.
  int rows = 0;
  Error err = db_->Transaction(ctx_, [&](Handle& tx) {
    return tx.ForEach(ctx_, "SELECT id FROM items", [&](const Row&) {
      // The cached statement is busy; the nested call must get its own.
      auto inner = tx.Select<int64_t>(ctx_, "SELECT id FROM items");
      if (!inner.ok()) return inner.error();
      rows += static_cast<int>(inner->size());
      return Error();
    });
  });
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(rows, 9);
}

TEST_F(DBTest, TransactionCommitsOrRollsBackAndReturnsTheErrorUnchanged) {
  PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) {
    return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error();
  }));
  const Error kFailed = Sentinel("failed on purpose");
  Error err = db_->Transaction(ctx_, [&](Handle& tx) {
    // An Error is true in a condition when it holds a failure, so this returns early just when the
    // insert failed.
    if (Error e = tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (2, 'b')").error()) return e;
    // %w keeps kFailed inside the new error, which is why Is still finds it after the transaction
    // has rolled back and returned the error.
    return Errorf("step two: %w", kFailed);
  });
  EXPECT_TRUE(Is(err, kFailed));
  EXPECT_EQ(Count(*db_), 1);

  // A throw rolls back too, and the connection goes back to the pool clean.
  EXPECT_THROW(
      db_->Transaction(
             ctx_,
             [&](Handle& tx) -> Error {
               // The insert must have run before the throw, so that there is something to roll
               // back; its own result does not matter here.
               tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (3, 'c')").error().Ignore();
               throw std::runtime_error("boom");
             })
          .Ignore(),
      std::runtime_error);
  EXPECT_EQ(Count(*db_), 1);
  // The stack unwound through the transaction, and the connection it held must still have been
  // given back.
  EXPECT_EQ(db_->Stats().in_use, 0);
}

TEST_F(DBTest, NestedTransactionsAreSavepoints) {
  const Error kInner = Sentinel("inner failed");
  Error err = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'outer')").error());
    // The callback's failure undoes just the work since the savepoint, here row 2, and comes back
    // as the result. The outer callback decides what follows; by not returning the error it keeps
    // its own transaction alive.
    Error inner = tx.Transaction(ctx_, [&](Handle& sp) -> Error {
      PLUVO_TRY(sp.Exec(ctx_, "INSERT INTO items (id, name) VALUES (2, 'undone')").error());
      return kInner;
    });
    if (!Is(inner, kInner)) return Error("inner error lost");
    PLUVO_TRY(tx.Transaction(ctx_, [&](Handle& sp) -> Error {
      PLUVO_TRY(sp.Exec(ctx_, "INSERT INTO items (id, name) VALUES (3, 'kept')").error());
      // Two levels deep.
      return sp.Transaction(ctx_, [&](Handle& deeper) {
        return deeper.Exec(ctx_, "INSERT INTO items (id, name) VALUES (4, 'deep')").error();
      });
    }));
    return Error();
  });
  PLUVO_ASSERT_OK(err);
  auto ids = db_->Select<int64_t>(ctx_, "SELECT id FROM items ORDER BY id");
  PLUVO_ASSERT_OK(ids);
  // Row 1 came before the failed savepoint, and rows 3 and 4 from savepoints that succeeded; row 2
  // is gone.
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 3, 4}));
}

TEST_F(DBTest, StatementsThatShrinkLargeRowsInsideATransactionCommit) {
  // The child table's foreign key makes every statement on docs keep a statement journal,
  // which grows with the overflow pages a shrinking row gives up.
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)").error());
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TABLE notes (doc_id TEXT NOT NULL REFERENCES docs (id) "
                            "ON DELETE CASCADE)")
                      .error());
  struct Case {
    const char* name;
    int rows;
    size_t bytes;  // of each row's body before the statement
    const char* statement;
  };
  // The shifts turn MiB into bytes: 24 << 20 is 25165824. The second case frees the same amount as
  // the first, but spread over four rows that one statement visits in turn.
  const Case cases[] = {
      {"one row of 24 MiB cut to a word", 1, size_t{24} << 20, "UPDATE docs SET body = 'short'"},
      {"four rows of 6 MiB cut in one statement", 4, size_t{6} << 20,
       "UPDATE docs SET body = substr(body, 1, 10)"},
      {"a row of 24 MiB cut to half", 1, size_t{24} << 20,
       "UPDATE docs SET body = substr(body, 1, length(body) / 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts ids from doc-0 upwards, so the rows of the case before must go first.
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "DELETE FROM docs").error());
    for (int i = 0; i < c.rows; ++i) {
      PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO docs (id, body) VALUES (?, ?)",
                                "doc-" + std::to_string(i), std::string(c.bytes, 'x'))
                          .error());
    }
    PLUVO_EXPECT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
      // A small write opens the transaction's changes before the large statement. The DELETE at
      // the end shows that the transaction still takes statements afterwards, and it frees id 1
      // for the next case.
      PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'first write')").error());
      PLUVO_TRY(tx.Exec(ctx_, c.statement).error());
      return tx.Exec(ctx_, "DELETE FROM items").error();
    }));
    auto total = db_->Get<int64_t>(ctx_, "SELECT SUM(length(body)) FROM docs");
    PLUVO_ASSERT_OK(total);
    // All bodies are plain ASCII, so characters equal bytes. The second case leaves 4 * 10 = 40,
    // and the third 12 MiB of its 24.
    EXPECT_LT(*total, static_cast<int64_t>(c.rows * c.bytes));
  }
}

// Without pipelines the writes meant for the commit run as they come: the transaction
// commits them, or keeps none when one fails.
TEST_F(DBTest, WritesAtCommitRunAtOnceWithoutPipelines) {
  // Row 1 is put back at the start of each round, so inserting id 2 succeeds and inserting id 1
  // breaks the primary key.
  for (int64_t id : {2, 1}) {
    SCOPED_TRACE(id);
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "DELETE FROM items").error());
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error());
    Error err = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
      // This update succeeds in both rounds. In the failing one the name must read 'a' again at
      // the end, which proves that the rollback covers work done before WithWritesAtCommit.
      PLUVO_TRY(tx.Exec(ctx_, "UPDATE items SET name = 'z' WHERE id = 1").error());
      return WithWritesAtCommit(ctx_, tx, [&](Handle& w) -> Error {
        PLUVO_TRY(w.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, 'b')", id).error());
        // Run already: the insert's row is there to count.
        EXPECT_EQ(Count(w), 2);
        return Error();
      });
    });
    if (id == 2) {
      PLUVO_EXPECT_OK(err);
      EXPECT_THAT(db_->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"),
                  testsupport::IsOkAndHolds(std::vector<std::string>{"z", "b"}));
    } else {
      EXPECT_TRUE(err);
      EXPECT_THAT(db_->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"),
                  testsupport::IsOkAndHolds(std::vector<std::string>{"a"}));
    }
  }
}

// Without pipelines a batch runs one statement after another and stops at a failure, in a
// transaction and on the database itself.
TEST_F(DBTest, BatchRunsInOrderWithoutPipelines) {
  // Four rounds: in a transaction and directly on the database, each with a free id (2) and with
  // one that is taken (1).
  for (const bool on_db : {false, true})
    for (int64_t id : {2, 1}) {
      SCOPED_TRACE(::testing::Message()
                   << id << (on_db ? " on the database" : " in a transaction"));
      PLUVO_ASSERT_OK(db_->Exec(ctx_, "DELETE FROM items").error());
      PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error());
      std::vector<std::string> after;
      ExecResult inserted;
      size_t ran = 0;
      auto run = [&](Handle& h) -> Error {
        Batch batch;
        // The batch is given pointers to inserted and after and fills them when it runs, so both
        // are declared outside the lambda and live on for the checks below.
        batch.Exec(&inserted, "INSERT INTO items (id, name) VALUES (?, 'b')", id);
        batch.Select(&after, "SELECT name FROM items ORDER BY id");
        Error batch_err = RunBatch(ctx_, h, batch);
        // Read after RunBatch and before the batch goes out of scope, because the count is needed
        // on failure as well.
        ran = batch.ran();
        return batch_err;
      };
      // run takes a Handle, so the same lambda serves as a direct call on the pool and as the body
      // of a transaction.
      Error err = on_db ? run(*db_) : db_->Transaction(ctx_, run);
      if (id == 2) {
        PLUVO_EXPECT_OK(err);
        EXPECT_EQ(ran, 2u);
        EXPECT_EQ(inserted.rows_affected, 1);
        EXPECT_EQ(after, (std::vector<std::string>{"a", "b"}));
      } else {
        EXPECT_TRUE(err);
        // The first statement fails, so none counts as run; the Select behind it is not reached
        // and after stays empty.
        EXPECT_EQ(ran, 0u);
        EXPECT_TRUE(after.empty());
      }
    }
}

TEST_F(DBTest, ReadOnlyTransactionRefusesWrites) {
  Error err = db_->Transaction(
      ctx_,
      [&](Handle& tx) -> Error {
        // A read comes first, to show that the transaction works and that the write alone is
        // refused.
        PLUVO_TRY(tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items").error());
        return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'x')").error();
      },
      TxOptions{.read_only = true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("read-only"), std::string::npos);
  EXPECT_EQ(Count(*db_), 0);
}

TEST_F(DBTest, FailedCommitRollsBackAndTheConnectionStaysUsable) {
  // With a single connection, the statements after the failed commit must use the very connection
  // on which it failed.
  auto db = OpenFile("fk.db", {.max_open = 1, .max_idle = 1});
  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "CREATE TABLE parent (id TEXT PRIMARY KEY); "
                           "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL "
                           "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
                      .error());
  // The deferred key is only checked by COMMIT, which then fails.
  Error err = db->Transaction(ctx_, [&](Handle& tx) {
    return tx.Exec(ctx_, "INSERT INTO child VALUES ('c', 'missing')").error();
  });
  ASSERT_TRUE(err);
  // The code is SQLite's extended one, which tells a foreign key failure from other broken
  // constraints.
  EXPECT_EQ(SQLiteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Message();
  // The one connection came back outside any transaction.
  PLUVO_EXPECT_OK(db->Exec(ctx_, "INSERT INTO parent VALUES ('p')").error());
  // Uses the child id 'c' again. It succeeds just because the first insert was rolled back, and
  // the final count of 1 confirms it.
  PLUVO_EXPECT_OK(db->Transaction(ctx_, [&](Handle& tx) {
    return tx.Exec(ctx_, "INSERT INTO child VALUES ('c', 'p')").error();
  }));
  auto children = db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM child");
  PLUVO_ASSERT_OK(children);
  EXPECT_EQ(*children, 1);
}

TEST_F(DBTest, ContextEndsLongStatementsAndIsCheckedFirst) {
  constexpr const char* kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
      "SELECT COUNT(*) FROM c";
  // The deadline passes while SQLite is counting, so this checks that a running statement is
  // interrupted, not merely that the context is looked at beforehand.
  auto [timed, cancel] = WithTimeout(ctx_, 50ms);
  auto start = Clock::now();
  auto r = db_->Get<int64_t>(timed, kLong);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  // The count runs for minutes when nothing interrupts it.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(Count(*db_), 0) << "the connection works after an interrupt";

  // The context has ended before the call, so Transaction must return its error without calling
  // the callback; ran shows whether it did.
  auto [ended, cancel_ended] = WithCancel(ctx_);
  cancel_ended();
  bool ran = false;
  Error err = db_->Transaction(ended, [&](Handle&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_FALSE(ran);
}

TEST_F(DBTest, StatementsAfterTheEngineEndedTheTransactionAreRefused) {
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'before')").error());
  Error second;
  Error err = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (2, 'inside')").error());
    // An interrupted write makes SQLite roll the whole transaction back by itself.
    auto [timed, cancel] = WithTimeout(ctx_, 50ms);
    Error interrupted =
        tx.Exec(timed,
                "INSERT INTO items (name) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                "FROM c WHERE x < 1000000000) SELECT 'filler' FROM c")
            .error();
    // The rest of the test means something only if the write was really interrupted, so any other
    // outcome ends the transaction with a different error and the message check below fails.
    if (!Is(interrupted, ErrDeadlineExceeded())) return Error("expected an interrupt");
    // Without the check this insert would commit on its own, outside the transaction.
    second = tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (3, 'after')").error();
    return second;
  });
  ASSERT_TRUE(err) << "the transaction must not succeed";
  ASSERT_TRUE(second);
  EXPECT_NE(second.Message().find("rolled back by the database"), std::string::npos);
  auto ids = db_->Select<int64_t>(ctx_, "SELECT id FROM items ORDER BY id");
  PLUVO_ASSERT_OK(ids);
  // Row 1 was committed before the transaction, row 2 was rolled back by the engine and row 3 was
  // refused.
  EXPECT_EQ(*ids, (std::vector<int64_t>{1}));
}

TEST_F(DBTest, ArgumentConverterAndClockApply) {
  auto driver = NewSQLiteDriver("file://" + dir_.path() + "/conv.db");
  PLUVO_ASSERT_OK(driver);
  Options options;
  // Marks each text it sees. The query yields rows only if the list items are converted like the
  // single arguments: the array holds "<a>", which would not match an unconverted "a".
  options.convert_arg = [](Value& v) {
    if (v.type() == Value::Type::kText) v = Value::Text("<" + v.text() + ">");
    return Error();
  };
  options.clock = [] { return Time::FromUnix(42); };
  auto db = DB::Open(std::move(*driver), std::move(options));
  EXPECT_EQ(db->Now(), Time::FromUnix(42));
  auto v = db->Select<std::string>(ctx_,
                                   "SELECT value FROM json_each(json_array(?, ?)) WHERE value IN ?",
                                   "a", "b", std::vector<std::string>{"a", "b"});
  PLUVO_ASSERT_OK(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"<a>", "<b>"}));
}

TEST_F(DBTest, CloseEndsTheHandle) {
  // The count needs a connection and gives it back afterwards, so at least one is idle for Close
  // to end.
  EXPECT_EQ(Count(*db_), 0);
  EXPECT_GE(db_->Stats().idle, 1);
  PLUVO_EXPECT_OK(db_->Close());
  EXPECT_EQ(db_->Stats().open, 0);
  EXPECT_TRUE(Is(db_->Exec(ctx_, "SELECT 1").error(), ErrClosed()));
  // A second Close is allowed and repeats the first result, here success.
  PLUVO_EXPECT_OK(db_->Close());
}

// Counts the connections the pool opens through the real SQLite driver.
class CountingDriver final : public Driver {
 public:
  // Owns the inner driver but only points at the counter, so the counter must outlive the pool.
  // The tests declare it before the DB for that reason.
  CountingDriver(std::unique_ptr<Driver> inner, std::atomic<int>* connects)
      : inner_(std::move(inner)), connects_(connects) {}
  const Dialect& dialect() const override { return inner_->dialect(); }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    // Counted before the inner call, so a failed attempt to connect counts as well.
    ++*connects_;
    return inner_->Connect(ctx);
  }

 private:
  std::unique_ptr<Driver> inner_;
  std::atomic<int>* connects_;
};

TEST_F(DBTest, AReleasedConnectionGoesToAWaiterBeyondTheIdleLimit) {
  std::atomic<int> connects = 0;
  auto sqlite = NewSQLiteDriver("file://" + dir_.path() + "/pool.db");
  PLUVO_ASSERT_OK(sqlite);
  // An idle limit of 0 closes a returned connection unless somebody takes it over, so a second
  // connect would show that the waiter was passed by.
  auto db = DB::Open(std::make_unique<CountingDriver>(std::move(*sqlite), &connects),
                     {.max_open = 1, .max_idle = 0});
  // The only connection is held until another caller waits for it; that caller must get
  // this very connection rather than one opened after this one was closed.
  std::thread waiter;
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "SELECT 1").error());
    // The waiter blocks while the transaction holds the only connection. It must be joined after
    // the transaction has ended; a join inside the callback would wait for ever.
    waiter = std::thread([&] { PLUVO_EXPECT_OK(db->Exec(ctx_, "SELECT 2").error()); });
    while (db->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
    return Error();
  }));
  waiter.join();
  // One connect served both callers, so the connection was handed over and not closed and opened
  // anew.
  EXPECT_EQ(connects.load(), 1);
  // With nobody waiting the idle limit holds again.
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(db->Stats().waiting, 0);
  PLUVO_EXPECT_OK(db->Close());
}

// Readers past their limit queue even with a connection free, so a crowd of readers
// leaves connections for writers and single statements; a queued reader gets the
// connection the next reader gives back.
TEST_F(DBTest, ReadOnlyTransactionsLeaveConnectionsForWriters) {
  // Three connections and one reader: while the outer reader runs, two connections stay free that
  // no other reader may take.
  auto db = OpenFile("readers.db", {.max_open = 3, .max_idle = 3, .max_read_only = 1});
  PLUVO_ASSERT_OK(db->Exec(ctx_, "CREATE TABLE t (v INTEGER)").error());
  const TxOptions read_only{.read_only = true};
  std::thread second_reader;
  std::atomic<bool> second_read = false;
  PLUVO_ASSERT_OK(db->Transaction(
      ctx_,
      [&](Handle& tx) -> Error {
        PLUVO_TRY(tx.Exec(ctx_, "SELECT COUNT(*) FROM t").error());
        // Another reader waits, though two connections are free...
        auto [short_ctx, cancel] = WithTimeout(ctx_, 100ms);
        // The callback itself cannot fail, so the error comes from waiting for a reader's place
        // until the 100 ms are over.
        Error refused = db->Transaction(
            short_ctx, [](Handle&) { return Error(); }, read_only);
        cancel();
        EXPECT_TRUE(refused);
        // ...while a write transaction and a single statement run at once.
        PLUVO_EXPECT_OK(db->Transaction(
            ctx_, [&](Handle& w) { return w.Exec(ctx_, "INSERT INTO t (v) VALUES (1)").error(); }));
        PLUVO_EXPECT_OK(db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t"));
        // This reader uses ctx_, which has no deadline, so it stays queued until the outer
        // transaction returns. It is joined after that, since joining it in here would block both.
        second_reader = std::thread([&] {
          PLUVO_EXPECT_OK(db->Transaction(
              ctx_,
              [&](Handle& r) -> Error {
                second_read = true;
                return r.Exec(ctx_, "SELECT 1").error();
              },
              read_only));
        });
        while (db->Stats().waiting == 0) std::this_thread::sleep_for(1ms);
        // The loop above has seen the reader in the queue, and the outer reader still holds the
        // single place, so its callback cannot have started.
        EXPECT_FALSE(second_read.load());
        return Error();
      },
      read_only));
  second_reader.join();
  EXPECT_TRUE(second_read.load());
  EXPECT_EQ(db->Stats().waiting, 0);
  PLUVO_EXPECT_OK(db->Close());
}

// A driver that gives no marks (the counting one forwards none) answers a mark read at
// once: it waits for no pooled connection, even while the only one is held.
TEST_F(DBTest, AMarkOfAnEngineWithoutMarksTakesNoConnection) {
  std::atomic<int> connects = 0;
  auto sqlite = NewSQLiteDriver("file://" + dir_.path() + "/marks.db");
  PLUVO_ASSERT_OK(sqlite);
  auto db = DB::Open(std::make_unique<CountingDriver>(std::move(*sqlite), &connects),
                     {.max_open = 1, .max_idle = 1});
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "SELECT 1").error());
    // The deadline turns a wait for the held connection into an error after 2 s; without it a mark
    // read that took a connection would hang the test.
    auto [short_ctx, cancel] = WithTimeout(ctx_, 2s);
    Result<DataMark> mark = db->ReadMark(short_ctx);
    cancel();
    PLUVO_EXPECT_OK(mark);
    if (mark.ok()) {
      // An empty mark counts as success: the engine has none to give, which is not a failure.
      EXPECT_TRUE(mark->empty());
    }
    return Error();
  }));
  EXPECT_EQ(connects.load(), 1);
  PLUVO_EXPECT_OK(db->Close());
}

TEST(SQLiteDriverTest, ConnectionStringPragmasApplyAndCarryNothingElse) {
  testing::TempDir dir;
  Context ctx;
  std::string base = "file://" + dir.path() + "/p.db?";
  auto driver = NewSQLiteDriver(base + "_pragma=foreign_keys(1)&_pragma=user_version%3D7");
  PLUVO_ASSERT_OK(driver);
  auto db = DB::Open(std::move(*driver));
  EXPECT_EQ(*db->Get<int64_t>(ctx, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db->Get<int64_t>(ctx, "PRAGMA user_version"), 7);
  PLUVO_EXPECT_OK(db->Close());

  // Each of these would hand SQLite more than one pragma with a plain value.
  for (const char* query :
       {"_pragma=foreign_keys(1)%3B%20DROP%20TABLE%20t", "_pragma=user_version%3D1%20--",
        "_pragma=foreign_keys(1))", "_pragma=%28x%29", "_pragma=", "_busy_timeout=-5",
        "_busy_timeout=10ms", "_pragma=busy_timeout(soon)"}) {
    auto refused = NewSQLiteDriver(base + query);
    EXPECT_FALSE(refused.ok()) << query;
  }
}

}  // namespace
}  // namespace pluvo::sqldb
