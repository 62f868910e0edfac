#include "packages/sqldb/postgres_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/pipelined_writes.h"
#include "packages/sqldb/testing/column_text_check.h"
#include "packages/sqldb/testing/item_row.h"
#include "packages/sqldb/testing/postgres_test_db.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

using Item = testing::ItemRow;

class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    auto db = testing::PostgresTestDatabase::Connect(pg_->url());
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "CREATE TABLE items (id bigint PRIMARY KEY, name text NOT NULL, "
                              "score double precision, data bytea, seen_at timestamptz(6), "
                              "done boolean NOT NULL DEFAULT false)")
                        .error());
  }
  void TearDown() override {
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  Context ctx_;
  std::unique_ptr<testing::PostgresTestDatabase> pg_;
  std::shared_ptr<DB> db_;
};

TEST_F(PostgresDriverTest, ValuesRoundTripThroughPlaceholders) {
  Time seen = Time::FromUnixNano(1714550950123456000);
  Bytes data = {0x00, 0x01, 0xfe, 0xff, 0x5c, 0x78};  // NUL, high bytes and a literal "\x"
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO items (id, name, score, data, seen_at, done) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            int64_t{1}, "grüße 'quoted' ? not a placeholder", 0.1 + 0.2, data, seen,
                            true)
                      .error());
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO items (id, name, data) VALUES (?, ?, ?)",
                            int64_t{-9223372036854775807 - 1}, "", Bytes{})
                      .error());

  auto first = db_->Get<Item>(ctx_, "SELECT * FROM items WHERE id = ?", 1);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->name, "grüße 'quoted' ? not a placeholder");
  EXPECT_EQ(first->score, 0.1 + 0.2);  // every digit survives the text form
  EXPECT_EQ(first->data, data);
  EXPECT_EQ(first->seen_at, seen);
  EXPECT_TRUE(first->done);

  auto second =
      db_->Get<Item>(ctx_, "SELECT * FROM items WHERE id = ?", int64_t{-9223372036854775807 - 1});
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->name, "");
  EXPECT_EQ(second->data, Bytes{});  // empty, not NULL
  EXPECT_EQ(second->score, std::nullopt);
  EXPECT_EQ(second->seen_at, std::nullopt);
  EXPECT_FALSE(second->done);

  auto ids = db_->Select<int64_t>(ctx_, "SELECT id FROM items WHERE id IN ? ORDER BY id",
                                  std::vector<int64_t>{1, 2, 3});
  PLUVO_ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<int64_t>{1});

  auto missing = db_->Get<Item>(ctx_, "SELECT * FROM items WHERE id = ?", 42);
  EXPECT_TRUE(Is(missing.error(), ErrRecordNotFound()));
}

// A column's text as the engine gives it, read back to the same value; NULL, numbers and
// bytes are not text.
TEST_F(PostgresDriverTest, ColumnTextGivesOnlyTextAsTheEngineHoldsIt) {
  testing::ExpectColumnTextOfItems(ctx_, *db_, Time::FromUnixNano(1714550950123456000));
}

TEST_F(PostgresDriverTest, RefusesTextWithNulInsteadOfCuttingIt) {
  std::string text("before\0after", 12);
  Error err = db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", 1, text).error();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("NUL"), std::string::npos) << err.Message();
  auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items");
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(PostgresDriverTest, ReportsSQLStateAndRowsAffected) {
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')").error());
  auto updated = db_->Exec(ctx_, "UPDATE items SET name = ? WHERE id >= ?", "x", 2);
  PLUVO_ASSERT_OK(updated);
  EXPECT_EQ(updated->rows_affected, 2);

  Error dup = db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", 1, "again").error();
  ASSERT_TRUE(dup);
  EXPECT_EQ(SQLState(dup), "23505");
  EXPECT_NE(dup.Message().find("SQLSTATE 23505"), std::string::npos) << dup.Message();

  // Without arguments a text may hold several statements; a query must be one.
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "UPDATE items SET done = true; DELETE FROM items WHERE id = 3").error());
  auto count = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items WHERE done");
  PLUVO_ASSERT_OK(count);
  EXPECT_EQ(*count, 2);
  EXPECT_TRUE(db_->Select<int64_t>(ctx_, "SELECT 1; SELECT 2").error());
}

TEST_F(PostgresDriverTest, CommitOfAFailedTransactionIsAnError) {
  // The body swallows a failed statement; PostgreSQL then answers COMMIT with ROLLBACK,
  // which must not look like success.
  Error err = db_->Transaction(ctx_, [&](Handle& tx) {
    tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'kept?')").error().Ignore();
    tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'duplicate')").error().Ignore();
    return Error();
  });
  ASSERT_TRUE(err);
  auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items");
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(db_->Stats().in_use, 0);
}

TEST_F(PostgresDriverTest, SavepointsAndEarlyStopKeepTheTransactionUsable) {
  Error err = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')").error());
    // Get stops after the first row; the rest is drained, not cancelled.
    PLUVO_TRY(tx.Get<int64_t>(ctx_, "SELECT id FROM items ORDER BY id").error());
    Error inner = tx.Transaction(ctx_, [&](Handle& sp) {
      return sp.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'dup')").error();
    });
    EXPECT_EQ(SQLState(inner), "23505");
    return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (3, 'c')").error();
  });
  PLUVO_ASSERT_OK(err);
  auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items");
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
}

// The BEGIN goes with a transaction's first statement, whatever kind that is; a statement
// the driver refuses before sending anything leaves the transaction as it was.
TEST_F(PostgresDriverTest, TransactionsBeginWithTheirFirstStatement) {
  struct Case {
    std::string name;
    std::function<Error(Handle&)> first;  // the first statement of the transaction
  };
  const std::vector<Case> cases = {
      {"with arguments",
       [&](Handle& tx) {
         return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", int64_t{1}, "a")
             .error();
       }},
      {"without arguments",
       [&](Handle& tx) {
         return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error();
       }},
      {"a query",
       [&](Handle& tx) { return tx.Select<int64_t>(ctx_, "SELECT id FROM items").error(); }},
      {"a refused argument first",
       [&](Handle& tx) {
         EXPECT_TRUE(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", int64_t{9},
                             std::string("nul\0byte", 8))
                         .error());
         return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", int64_t{1}, "a")
             .error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "DELETE FROM items").error());
    // Rolled back: what the first statement and the ones after it did is gone together.
    Error err = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
      PLUVO_TRY(c.first(tx));
      PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (2, 'b')").error());
      return Error("undo");
    });
    EXPECT_EQ(err.Message(), "undo");
    EXPECT_THAT(db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items"),
                testsupport::IsOkAndHolds(0));
    PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
      PLUVO_TRY(c.first(tx));
      return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (2, 'b')").error();
    }));
    EXPECT_THAT(db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items"),
                testsupport::IsOkAndHolds(c.name == "a query" ? 1 : 2));
  }
  // A transaction that runs nothing commits and rolls back cleanly, and the pool keeps
  // using its connection.
  PLUVO_EXPECT_OK(db_->Transaction(ctx_, [](Handle&) { return Error(); }));
  EXPECT_EQ(db_->Transaction(ctx_, [](Handle&) { return Error("nothing"); }).Message(), "nothing");
  EXPECT_EQ(db_->Stats().in_use, 0);
  EXPECT_THAT(db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items"), testsupport::IsOkAndHolds(2));
}

// A statement kept prepared is prepared once per connection, for each set of argument
// types; one another connection's schema change made stale is prepared afresh.
TEST_F(PostgresDriverTest, StatementsAreKeptPreparedPerConnection) {
  auto one = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(one);
  std::shared_ptr<DB> db = *one;
  db->SetMaxOpenConns(1);
  const std::string kept =
      "SELECT id, name, score, data, seen_at, done FROM items WHERE id = ? OR data = ?";
  auto prepared = [&] {
    return db->Get<int64_t>(ctx_,
                            "SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE "
                            "'SELECT id, name, score%'");
  };
  PLUVO_ASSERT_OK(db->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error());
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(db->Select<std::string>(ctx_, "SELECT name FROM items WHERE id = ? OR data = ?",
                                        int64_t{1}, std::string("x")),
                testsupport::IsOkAndHolds(std::vector<std::string>{"a"}));
  }
  for (int i = 0; i < 3; ++i) {
    PLUVO_EXPECT_OK(db->Select<Item>(ctx_, kept, int64_t{1}, std::string("x")).error());
  }
  EXPECT_THAT(prepared(), testsupport::IsOkAndHolds(1));
  // The same text with a byte argument is another statement.
  PLUVO_EXPECT_OK(db->Select<Item>(ctx_, kept, int64_t{1}, Bytes{0x01}).error());
  EXPECT_THAT(prepared(), testsupport::IsOkAndHolds(2));

  // Another pool changes the table the kept statements read.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "ALTER TABLE items ALTER COLUMN name TYPE varchar(20)").error());
  auto rows = db->Select<Item>(ctx_, kept, int64_t{1}, std::string("x"));
  PLUVO_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "a");
  // Inside a transaction the stale statement fails once and is prepared afresh after.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "ALTER TABLE items ALTER COLUMN name TYPE text").error());
  auto read_in_tx = [&] {
    return db->Transaction(ctx_, [&](Handle& tx) {
      return tx.Select<Item>(ctx_, kept, int64_t{1}, std::string("x")).error();
    });
  };
  EXPECT_EQ(SQLState(read_in_tx()), "0A000");
  PLUVO_EXPECT_OK(read_in_tx());
  PLUVO_EXPECT_OK(db->Close());
}

// A kept statement is prepared afresh as its runs double, so the plan the server made while
// its table was nearly empty (which reads every row the table later holds) gives way to
// one made for the table as it grew; the preparation it replaces is deallocated. In a
// transaction and in a batch it answers as before.
TEST_F(PostgresDriverTest, KeptStatementsArePreparedAfreshAsTheirRunsDouble) {
  auto one = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(one);
  std::shared_ptr<DB> db = *one;
  db->SetMaxOpenConns(1);
  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "CREATE TABLE grown (p text NOT NULL, s text NOT NULL, d text NOT "
                           "NULL, PRIMARY KEY (p, s)); CREATE INDEX grown_p_d ON grown (p, d)")
                      .error());
  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "INSERT INTO grown SELECT 'p', 's' || i, 'd' || (i / 3) FROM "
                           "generate_series(1, 3) i")
                      .error());
  const std::string query = "SELECT s FROM grown WHERE p = ? AND s IN ? AND d <> ?";
  int runs = 0;
  auto run = [&](Handle& h) -> Result<std::vector<std::string>> {
    ++runs;
    return h.Select<std::string>(ctx_, query, "p", std::vector<std::string>{"s1", "s2", "none"},
                                 "d9");
  };
  auto preparations = [&] {
    return db->Select<std::string>(ctx_,
                                   "SELECT name FROM pg_prepared_statements WHERE statement "
                                   "LIKE 'SELECT s FROM grown WHERE p = $1 AND s IN %'");
  };
  const std::vector<std::string> want = {"s1", "s2"};
  while (runs < 10) EXPECT_THAT(run(*db), testsupport::IsOkAndHolds(want));
  auto first = preparations();
  PLUVO_ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);

  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "INSERT INTO grown SELECT 'p', 's' || i, 'd' || (i / 3) FROM "
                           "generate_series(4, 6000) i")
                      .error());
  // Past its 64th run, inside a transaction.
  while (runs < 50) EXPECT_THAT(run(*db), testsupport::IsOkAndHolds(want));
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
    while (runs < 70) {
      PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> got, run(tx));
      EXPECT_EQ(got, want);
    }
    return Error();
  }));
  auto now = preparations();
  PLUVO_ASSERT_OK(now);
  ASSERT_EQ(now->size(), 1u);
  EXPECT_NE((*now)[0], (*first)[0]);

  // The plan now finds the rows by the key instead of reading every row of p.
  auto plan = db->Select<std::string>(
      ctx_, "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) EXECUTE " + (*now)[0] +
                "('p', 's1', 's2', 'none', 'd9')");
  PLUVO_ASSERT_OK(plan);
  std::string text;
  int64_t removed = 0;
  for (const std::string& line : *plan) {
    text += line + "\n";
    const size_t at = line.find("Rows Removed by Filter: ");
    if (at != std::string::npos) removed += std::stoll(line.substr(at + 24));
  }
  EXPECT_LT(removed, 100) << text;

  // Within a batch the renewal answers in its place among the other statements.
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
    while (runs < 127) PLUVO_TRY(run(tx).error());
    std::vector<std::string> a, b;
    Batch batch;
    batch.Select(&a, query, "p", std::vector<std::string>{"s1", "s2", "none"}, "d9");
    batch.Select(&b, "SELECT s FROM grown WHERE p = ? AND s = ?", "p", "s3");
    PLUVO_TRY(RunBatch(ctx_, tx, batch));
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, std::vector<std::string>{"s3"});
    return Error();
  }));
  auto last = preparations();
  PLUVO_ASSERT_OK(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_NE((*last)[0], (*now)[0]);
  PLUVO_EXPECT_OK(db->Close());
}

// Writes held back for one pipeline run in their order, are sent before a query that
// reads them, and a failing one fails the whole call even when the function went on.
TEST_F(PostgresDriverTest, PipelinedWritesRunInOrderAndFailAsAWhole) {
  auto one = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(one);
  std::shared_ptr<DB> db = *one;
  db->SetMaxOpenConns(1);
  PLUVO_ASSERT_OK(db->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')").error());
  auto names = [&] { return db->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"); };
  bool went_on = false;  // past the insert, which answers before it runs
  auto writes = [&](int64_t failing_id) {
    return [&, failing_id](Handle& w) -> Error {
      PLUVO_TRY(w.Exec(ctx_, "UPDATE items SET name = name || ? WHERE id IN ?", "+",
                       std::vector<int64_t>{1, 2})
                    .error());
      PLUVO_TRY(
          w.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", failing_id, "c").error());
      went_on = true;
      return w.Exec(ctx_, "UPDATE items SET name = name || '!' WHERE id = ?", int64_t{3}).error();
    };
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PLUVO_ASSERT_OK(db->Exec(ctx_, "DELETE FROM items WHERE id = 3").error());
    PLUVO_ASSERT_OK(
        db->Exec(ctx_, "UPDATE items SET name = CASE id WHEN 1 THEN 'a' ELSE 'b' END").error());
    std::vector<std::string> seen;
    PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
      PLUVO_TRY(tx.Select<int64_t>(ctx_, "SELECT id FROM items WHERE id = ?", int64_t{1}).error());
      return WithPipelinedWrites(ctx_, tx, [&](Handle& w) -> Error {
        PLUVO_TRY(writes(3)(w));
        // A query sends what is held first, so it reads those writes.
        PLUVO_ASSIGN_OR_RETURN(seen, w.Select<std::string>(ctx_,
                                                           "SELECT name FROM items ORDER "
                                                           "BY id"));
        return w.Exec(ctx_, "UPDATE items SET name = name || '?' WHERE id = ?", int64_t{1}).error();
      });
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a+", "b+", "c!"}));
    EXPECT_THAT(names(), testsupport::IsOkAndHolds(std::vector<std::string>{"a+?", "b+", "c!"}));

    // The insert of a taken id fails; the function's own success does not hide it, and the
    // transaction keeps none of the writes.
    went_on = false;
    Error err = db->Transaction(ctx_, [&](Handle& tx) -> Error {
      PLUVO_TRY(tx.Select<int64_t>(ctx_, "SELECT id FROM items WHERE id = ?", int64_t{1}).error());
      return WithPipelinedWrites(ctx_, tx, writes(2));
    });
    EXPECT_EQ(SQLState(err), "23505");
    EXPECT_TRUE(went_on);
    EXPECT_THAT(names(), testsupport::IsOkAndHolds(std::vector<std::string>{"a+?", "b+", "c!"}));
    // The connection went back to the pool out of the pipeline and serves the next call.
    EXPECT_EQ(db->Stats().in_use, 0);
  }
  // Outside a transaction the function gets the handle itself.
  PLUVO_ASSERT_OK(WithPipelinedWrites(ctx_, *db, [&](Handle& w) {
    return w.Exec(ctx_, "UPDATE items SET name = 'z' WHERE id = ?", int64_t{3}).error();
  }));
  EXPECT_THAT(names(), testsupport::IsOkAndHolds(std::vector<std::string>{"a+?", "b+", "z"}));
  PLUVO_EXPECT_OK(db->Close());
}

// Writes held for the commit travel with it: they commit when every one runs, and one
// that fails (or a check the commit itself makes) fails the transaction, which keeps none
// of its writes, whatever the function returned.
TEST_F(PostgresDriverTest, WritesAtCommitCommitTogetherOrNotAtAll) {
  auto one = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(one);
  std::shared_ptr<DB> db = *one;
  db->SetMaxOpenConns(1);
  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "CREATE TABLE owners (id bigint PRIMARY KEY); CREATE TABLE pets (id "
                           "bigint PRIMARY KEY, owner bigint REFERENCES owners(id) DEFERRABLE "
                           "INITIALLY DEFERRED)")
                      .error());
  auto names = [&] { return db->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"); };
  struct Case {
    std::string name;
    bool read_first;       // a statement runs before, so the BEGIN has gone
    int64_t insert_id;     // 1 is taken
    int64_t pet_owner;     // 7 owns nothing: the commit's deferred check fails
    bool fail_after;       // the function fails once its writes are held
    std::string sqlstate;  // of the transaction's error; "" when it commits
  };
  const std::vector<Case> cases = {
      {"all commit", true, 2, 1, false, ""},
      {"all commit with the BEGIN still owed", false, 2, 1, false, ""},
      {"a failing write", true, 1, 1, false, "23505"},
      {"a failing write with the BEGIN still owed", false, 1, 1, false, "23505"},
      {"the commit's own check fails", true, 2, 7, false, "23503"},
      {"the function fails after them", true, 2, 1, true, "P0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(db->Exec(ctx_,
                             "DELETE FROM pets; DELETE FROM owners; DELETE FROM items; INSERT "
                             "INTO items (id, name) VALUES (1, 'a'); INSERT INTO owners VALUES (1)")
                        .error());
    Error held;
    Error err = db->Transaction(ctx_, [&](Handle& tx) -> Error {
      if (c.read_first) {
        PLUVO_TRY(
            tx.Exec(ctx_, "UPDATE items SET name = name || '+' WHERE id = ?", int64_t{1}).error());
      }
      held = WithWritesAtCommit(ctx_, tx, [&](Handle& w) -> Error {
        PLUVO_TRY(
            w.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, ?)", c.insert_id, "b").error());
        PLUVO_TRY(
            w.Exec(ctx_, "INSERT INTO pets (id, owner) VALUES (?, ?)", int64_t{1}, c.pet_owner)
                .error());
        return w.Exec(ctx_, "UPDATE items SET name = name || '!' WHERE id = ?", int64_t{1}).error();
      });
      if (held) return held;
      if (c.fail_after) return tx.Exec(ctx_, "DO $$ BEGIN RAISE EXCEPTION 'late'; END $$").error();
      return Error();
    });
    // Only the function's own error comes back from the call itself.
    PLUVO_EXPECT_OK(held);
    EXPECT_EQ(SQLState(err), c.sqlstate) << err.Message();
    if (c.sqlstate.empty()) {
      EXPECT_THAT(names(), testsupport::IsOkAndHolds(
                               std::vector<std::string>{c.read_first ? "a+!" : "a!", "b"}));
      EXPECT_THAT(db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM pets"),
                  testsupport::IsOkAndHolds(1));
    } else {
      EXPECT_THAT(names(), testsupport::IsOkAndHolds(std::vector<std::string>{"a"}));
      EXPECT_THAT(db->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM pets"),
                  testsupport::IsOkAndHolds(0));
    }
    // The connection went back to the pool out of the pipeline and its transaction.
    EXPECT_EQ(db->Stats().in_use, 0);
    EXPECT_EQ(db->Stats().open, 1);
  }
  PLUVO_EXPECT_OK(db->Close());
}

// Anything the transaction runs after the held writes sends them first: a query reads
// them, and a savepoint that fails takes them with it.
TEST_F(PostgresDriverTest, WritesAtCommitGoFirstWhenTheTransactionGoesOn) {
  auto hold = [&](Handle& tx, std::string name) {
    return WithWritesAtCommit(ctx_, tx, [&, name](Handle& w) {
      return w
          .Exec(ctx_, "INSERT INTO items (id, name) VALUES ((SELECT COUNT(*) + 1 FROM items), ?)",
                name)
          .error();
    });
  };
  std::vector<std::string> seen;
  PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(hold(tx, "a"));
    PLUVO_ASSIGN_OR_RETURN(seen, tx.Select<std::string>(ctx_, "SELECT name FROM items"));
    PLUVO_TRY(hold(tx, "b"));
    // Held in a savepoint that fails: gone with it.
    Error inner = tx.Transaction(ctx_, [&](Handle& sp) -> Error {
      PLUVO_TRY(hold(sp, "c"));
      return Error("inner fails");
    });
    EXPECT_EQ(inner.Message(), "inner fails");
    // Held in a savepoint that holds: sent before its release.
    PLUVO_TRY(tx.Transaction(ctx_, [&](Handle& sp) { return hold(sp, "d"); }));
    // Held after another run of held writes: in their order.
    PLUVO_TRY(hold(tx, "e"));
    return WithPipelinedWrites(ctx_, tx, [&](Handle& w) {
      return w.Exec(ctx_, "UPDATE items SET name = name || '!' WHERE name = ?", "e").error();
    });
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  EXPECT_THAT(db_->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"),
              testsupport::IsOkAndHolds(std::vector<std::string>{"a", "b", "d", "e!"}));
}

// A batch answers its statements in order in one round trip, the transaction's BEGIN
// among them when it is still owed; a failing one ends it there and fails the transaction.
TEST_F(PostgresDriverTest, BatchAnswersInOrderAndStopsAtAFailure) {
  auto one = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(one);
  std::shared_ptr<DB> db = *one;
  db->SetMaxOpenConns(1);
  struct Case {
    std::string name;
    int reads_first;       // statements run before: after one the BEGIN has gone, and the
                           // second is a lone command asking for single-row mode
    int64_t insert_id;     // 1 is taken
    size_t ran;            // statements answered
    std::string sqlstate;  // of the transaction's error; "" when it commits
  };
  const std::vector<Case> cases = {
      {"all answer with the BEGIN owed", 0, 2, 4, ""},
      {"all answer after a read", 1, 2, 4, ""},
      {"all answer after two reads", 2, 2, 4, ""},
      {"a failure in the middle", 0, 1, 1, "23505"},
      {"a failure after a read", 1, 1, 1, "23505"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(
        db->Exec(ctx_, "DELETE FROM items; INSERT INTO items (id, name) VALUES (1, 'a')").error());
    std::vector<std::string> before, after;
    ExecResult renamed, inserted;
    size_t ran = 0;
    Error err = db->Transaction(ctx_, [&](Handle& tx) -> Error {
      for (int i = 0; i < c.reads_first; ++i) {
        PLUVO_TRY(tx.Select<int64_t>(ctx_, "SELECT id FROM items").error());
      }
      Batch batch;
      batch.Select(&before, "SELECT name FROM items WHERE id = ?", int64_t{1});
      batch.Exec(&inserted, "INSERT INTO items (id, name) VALUES (?, ?)", c.insert_id, "b");
      batch.Exec(&renamed, "UPDATE items SET name = name || ? WHERE id IN ?", "!",
                 std::vector<int64_t>{1, 2, 3});
      batch.Select(&after, "SELECT name FROM items ORDER BY id");
      Error batch_err = RunBatch(ctx_, tx, batch);
      ran = batch.ran();
      return batch_err;
    });
    EXPECT_EQ(SQLState(err), c.sqlstate) << err.Message();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(before, (std::vector<std::string>{"a"}));
    if (c.sqlstate.empty()) {
      EXPECT_EQ(inserted.rows_affected, 1);
      EXPECT_EQ(renamed.rows_affected, 2);
      EXPECT_EQ(after, (std::vector<std::string>{"a!", "b!"}));
    } else {
      EXPECT_EQ(renamed.rows_affected, 0);  // skipped after the failure
      EXPECT_TRUE(after.empty());
    }
    EXPECT_THAT(db->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"),
                testsupport::IsOkAndHolds(c.sqlstate.empty() ? std::vector<std::string>{"a!", "b!"}
                                                             : std::vector<std::string>{"a"}));
    EXPECT_EQ(db->Stats().in_use, 0);
    EXPECT_EQ(db->Stats().open, 1);
  }
  // Writes held for the commit go first; a lone statement answers too.
  std::vector<std::string> seen;
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(WithWritesAtCommit(ctx_, tx, [&](Handle& w) {
      return w.Exec(ctx_, "UPDATE items SET name = 'held' WHERE id = ?", int64_t{1}).error();
    }));
    Batch batch;
    batch.Select(&seen, "SELECT name FROM items ORDER BY id");
    return RunBatch(ctx_, tx, batch);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"held"}));

  // On the database itself the statements run as one implicit transaction: all answer, or
  // a failure takes back the writes before it.
  for (const int64_t insert_id : {2, 1}) {
    SCOPED_TRACE(insert_id);
    PLUVO_ASSERT_OK(
        db->Exec(ctx_, "DELETE FROM items; INSERT INTO items (id, name) VALUES (1, 'a')").error());
    std::vector<std::string> before, after;
    ExecResult renamed;
    Batch batch;
    batch.Select(&before, "SELECT name FROM items ORDER BY id");
    batch.Exec(&renamed, "UPDATE items SET name = name || ? WHERE id = ?", "!", int64_t{1});
    batch.Exec(nullptr, "INSERT INTO items (id, name) VALUES (?, ?)", insert_id, "b");
    batch.Select(&after, "SELECT name FROM items ORDER BY id");
    Error err = RunBatch(ctx_, *db, batch);
    EXPECT_EQ(before, (std::vector<std::string>{"a"}));
    if (insert_id == 2) {
      PLUVO_EXPECT_OK(err);
      EXPECT_EQ(batch.ran(), 4u);
      EXPECT_EQ(renamed.rows_affected, 1);
      EXPECT_EQ(after, (std::vector<std::string>{"a!", "b"}));
    } else {
      EXPECT_EQ(SQLState(err), "23505");
      EXPECT_EQ(batch.ran(), 2u);
      EXPECT_TRUE(after.empty());
    }
    EXPECT_THAT(db->Select<std::string>(ctx_, "SELECT name FROM items ORDER BY id"),
                testsupport::IsOkAndHolds(insert_id == 2 ? std::vector<std::string>{"a!", "b"}
                                                         : std::vector<std::string>{"a"}));
    EXPECT_EQ(db->Stats().in_use, 0);
    EXPECT_EQ(db->Stats().open, 1);
  }
  PLUVO_EXPECT_OK(db->Close());
}

// The binary form reads every value the text form does, on the database itself and inside
// a transaction's batch (the zero time too); a type without a binary reading, or a time no
// time holds, fails rather than reading as something else.
TEST_F(PostgresDriverTest, BinaryRowsReadWhatTheTextFormReads) {
  const Time recent = Time::FromUnixNano(1714550950123456000);
  const Time before_2000 = Time::FromUnixNano(-123456789012345000);  // 1966, fraction kept
  const Bytes data = {0x00, 0x01, 0xfe, 0xff, 0x5c, 0x78};
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO items (id, name, score, data, seen_at, done) "
                            "VALUES (?, ?, ?, ?, ?, ?), (?, ?, NULL, NULL, ?, false), "
                            "(?, 'zero', NULL, NULL, ?, false), (?, '', NULL, NULL, NULL, false)",
                            int64_t{-9223372036854775807 - 1}, "grüße", 0.1 + 0.2, data, recent,
                            true, int64_t{2}, "b", before_2000, int64_t{3}, Time(),
                            int64_t{9223372036854775807})
                      .error());
  constexpr char kSQL[] =
      "SELECT id, name, score, data, seen_at, done, (id % 1000)::int4 AS small, "
      "(id % 100)::int2 AS tiny, score::real AS single, name::varchar AS label "
      "FROM items ORDER BY id";
  // Each row as the text any form gives, the time as its nanoseconds.
  auto read = [&](const Row& row, std::vector<std::string>* out) -> Error {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      Value v = row.Column(i);
      if (v.type() == Value::Type::kNull) {
        line += "null|";
        continue;
      }
      std::string text;
      if (i == 4) {
        Time t;
        PLUVO_TRY(Decode(std::move(v), &t));
        text = std::to_string(t.UnixNano());
      } else if (i == 3) {
        Bytes b;
        PLUVO_TRY(Decode(std::move(v), &b));
        text = std::string(b.begin(), b.end());
      } else {
        PLUVO_TRY(Decode(std::move(v), &text));
      }
      line += text + "|";
    }
    out->push_back(line);
    return Error();
  };
  std::vector<std::string> as_text, alone, in_tx;
  Batch text_batch;
  text_batch.Query([&](const Row& row) { return read(row, &as_text); }, kSQL);
  PLUVO_ASSERT_OK(RunBatch(ctx_, *db_, text_batch));
  Batch lone;
  lone.QueryBinary([&](const Row& row) { return read(row, &alone); }, kSQL);
  PLUVO_ASSERT_OK(RunBatch(ctx_, *db_, lone));
  PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    Batch batch;
    batch.Exec(nullptr, "UPDATE items SET done = done WHERE id = ?", int64_t{2});
    batch.QueryBinary([&](const Row& row) { return read(row, &in_tx); }, kSQL);
    return RunBatch(ctx_, tx, batch);
  }));
  ASSERT_EQ(as_text.size(), 4u);
  EXPECT_EQ(as_text[1],
            "2|b|null|null|" + std::to_string(before_2000.UnixNano()) + "|false|2|2|null|b|");
  // The zero time is stored as year 1's first instant, which the text form reads as zero.
  EXPECT_EQ(as_text[2],
            "3|zero|null|null|" + std::to_string(Time().UnixNano()) + "|false|3|3|null|zero|");
  EXPECT_EQ(alone, as_text);
  EXPECT_EQ(in_tx, as_text);

  // Text columns are text in the binary form too; the others are not.
  std::vector<std::string> texts;
  Batch shapes;
  shapes.QueryBinary(
      [&](const Row& row) -> Error {
        std::string_view name, id;
        texts.push_back(row.ColumnText(1, &name) ? std::string(name) : "?");
        texts.push_back(row.ColumnText(0, &id) ? "id as text" : "id not text");
        texts.push_back(row.ColumnText(4, &id) ? "time as text" : "time not text");
        return Error();
      },
      "SELECT id, name, score, data, seen_at FROM items WHERE id = ?", int64_t{2});
  PLUVO_ASSERT_OK(RunBatch(ctx_, *db_, shapes));
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "id not text", "time not text"}));

  struct Refused {
    std::string sql;
    std::string says;
  };
  for (const Refused& c : std::vector<Refused>{
           {"SELECT 1.5::numeric", "binary reading"},
           {"SELECT 'infinity'::timestamptz", "range"},
           {"SELECT '-infinity'::timestamptz", "range"},
       }) {
    SCOPED_TRACE(c.sql);
    Batch batch;
    batch.QueryBinary(
        [&](const Row& row) -> Error {
          if (c.says == "range") {
            Time t;
            return Decode(row.Column(0), &t);
          }
          double v = 0;
          return Decode(row.Column(0), &v);
        },
        c.sql);
    Error err = RunBatch(ctx_, *db_, batch);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.says), std::string::npos) << err.Message();
  }
  EXPECT_EQ(db_->Stats().in_use, 0);
}

// Marks on PostgreSQL count the server's transactions and are read only while none is in
// flight. Other tests share the server: a mark that should stay the Same is tried until the
// server was quiet between the reads, while one that must differ has to differ every time.
class PostgresMarksTest : public PostgresDriverTest {
 protected:
  Error Insert(DB& db) {
    return db.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, 'x')", next_id_++).error();
  }
  Error Insert(Handle& tx) {
    return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (?, 'x')", next_id_++).error();
  }
  // A mark read while no transaction held an id.
  DataMark QuietMark() {
    DataMark mark;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          Result<DataMark> read = db_->ReadMark(ctx_);
          if (read.ok()) mark = *read;
          return !mark.empty();
        },
        kQuietTimeout));
    return mark;
  }
  DataMark Read() {
    Result<DataMark> read = db_->ReadMark(ctx_);
    EXPECT_TRUE(read.ok()) << read.error().Message();
    return read.ok() ? *read : DataMark();
  }
  static constexpr auto kQuietTimeout = std::chrono::seconds(30);
  int64_t next_id_ = 1;
};

TEST_F(PostgresMarksTest, AMarkChangesWithEveryCommitByAnyoneAndEveryNewConnection) {
  auto other = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(other);
  // Reads and the connections already made leave a mark as it was.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        DataMark before = Read();
        PLUVO_EXPECT_OK(db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items"));
        return Read().Same(before) && !before.empty();
      },
      kQuietTimeout));

  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a commit through the handle", [&] { PLUVO_EXPECT_OK(Insert(*db_)); }},
      {"a commit through another handle", [&] { PLUVO_EXPECT_OK(Insert(**other)); }},
      {"a write in flight across the read, then committed",
       [&] {
         PLUVO_EXPECT_OK((*other)->Transaction(ctx_, [&](Handle& tx) -> Error {
           PLUVO_TRY(Insert(tx));
           Read();  // the write is not seen, so whatever this mark is, it stands
           return Error();
         }));
       }},
      {"a rolled back write",
       [&] {
         Error err = (*other)->Transaction(ctx_, [&](Handle& tx) -> Error {
           PLUVO_TRY(Insert(tx));
           return Error("undo");
         });
         EXPECT_EQ(err.Message(), "undo");
       }},
      {"a new connection of the handle",
       [&] {
         db_->SetMaxIdleConns(0);
         db_->SetMaxIdleConns(2);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const DataMark before = QuietMark();
    change();
    EXPECT_FALSE(Read().Same(before));
  }

  // A later transaction's commit moves the server's count past one still in flight, whose
  // own commit then moves it no further: no mark may be read in between.
  DataMark between;
  PLUVO_EXPECT_OK((*other)->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(Insert(tx));
    PLUVO_TRY(Insert(*db_));
    between = Read();
    return Error();
  }));
  EXPECT_FALSE(Read().Same(between));
  PLUVO_EXPECT_OK((*other)->Close());
}

// A transaction's begin mark vouches that it alone changed the database since the mark read
// before it, and its commit mark is that of what it left; with anyone else's change in
// between the begin mark is not the Same as the earlier one.
TEST_F(PostgresMarksTest, ATransactionsMarksHoldOnlyWhenItAloneChangedTheDatabase) {
  auto other = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(other);
  TxMarks marks;
  const std::vector<std::pair<std::string, std::function<Error(Handle&)>>> alone = {
      {"a write", [&](Handle& tx) { return Insert(tx); }},
      {"writes held for the commit",
       [&](Handle& tx) {
         return WithWritesAtCommit(ctx_, tx, [&](Handle& writes) { return Insert(writes); });
       }},
  };
  for (const auto& [name, write] : alone) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          const DataMark before = Read();
          PLUVO_EXPECT_OK(db_->Transaction(ctx_, write, {.marks = &marks}));
          const DataMark after = Read();
          EXPECT_FALSE(marks.commit.Same(before));
          return marks.begin.Same(before) && after.Same(marks.commit);
        },
        kQuietTimeout));
  }

  struct Race {
    std::string name;
    std::function<void(const std::function<void()>&)> around;  // runs the transaction
    std::function<Error(Handle&)> body;
    // Another change became visible after the transaction's commit, which its commit mark
    // must therefore not stand for.
    bool changed_after = false;
  };
  auto plain = [](const std::function<void()>& run) { run(); };
  const std::vector<Race> races = {
      {"another commit before it began",
       [&](const std::function<void()>& run) {
         PLUVO_EXPECT_OK(Insert(**other));
         run();
       },
       [&](Handle& tx) { return Insert(tx); }},
      {"another commit while it was open", plain,
       [&](Handle& tx) -> Error {
         PLUVO_TRY(Insert(tx));
         return Insert(**other);
       }},
      {"another write in flight across its commit",
       [&](const std::function<void()>& run) {
         PLUVO_EXPECT_OK((*other)->Transaction(ctx_, [&](Handle& tx) -> Error {
           PLUVO_TRY(Insert(tx));
           run();
           return Error();
         }));
       },
       [&](Handle& tx) { return Insert(tx); }, true},
      {"a savepoint of its own", plain,
       [&](Handle& tx) -> Error {
         PLUVO_TRY(Insert(tx));
         return tx.Transaction(ctx_, [&](Handle& sp) { return Insert(sp); });
       }},
      {"nothing written", plain,
       [&](Handle& tx) { return tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items").error(); }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    const DataMark before = QuietMark();
    race.around([&] { PLUVO_EXPECT_OK(db_->Transaction(ctx_, race.body, {.marks = &marks})); });
    EXPECT_FALSE(marks.begin.Same(before));
    if (race.changed_after) {
      EXPECT_FALSE(Read().Same(marks.commit));
    }
  }

  for (bool read_only : {false, true}) {
    marks = TxMarks{.begin = QuietMark(), .commit = QuietMark()};
    Error err =
        db_->Transaction(ctx_,
                         [&](Handle& tx) -> Error {
                           if (read_only)
                             return tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items").error();
                           PLUVO_TRY(Insert(tx));
                           return Error("undo");
                         },
                         {.read_only = read_only, .marks = &marks});
    EXPECT_EQ(err.Message(), read_only ? "" : "undo");
    EXPECT_TRUE(marks.begin.empty() && marks.commit.empty()) << read_only;
  }
  PLUVO_EXPECT_OK((*other)->Close());
}

// A user who may not read the server's transaction ids gets no marks, and its writes still
// commit: the marks are only a saving.
TEST_F(PostgresMarksTest, AUserWhoMayNotReadTransactionIDsGetsNoMarksAndStillWrites) {
  // Roles are the whole server's: named after this test's own database, and dropped on every
  // way out.
  const std::string role = "pluvo_marks_" + pg_->name();
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE ROLE " + role + " LOGIN PASSWORD 'marks'").error());
  struct DropRole {
    DB* db;
    const std::string& role;
    ~DropRole() {
      db->Exec(Context(), "DROP OWNED BY " + role + "; DROP ROLE " + role).error().Ignore();
    }
  } drop{db_.get(), role};
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "GRANT ALL ON items TO " + role +
                                      "; REVOKE EXECUTE ON FUNCTION "
                                      "pg_current_xact_id_if_assigned() FROM PUBLIC")
                      .error());
  {
    Result<PostgresConnParams> params = ParsePostgresConnString(pg_->url());
    PLUVO_ASSERT_OK(params);
    params->Set("user", role);
    params->Set("password", "marks");
    Result<std::unique_ptr<Driver>> driver = NewPostgresDriver(*params);
    PLUVO_ASSERT_OK(driver);
    std::shared_ptr<DB> limited = DB::Open(std::move(*driver));
    for (int i = 0; i < 2; ++i) {
      Result<DataMark> mark = limited->ReadMark(ctx_);
      PLUVO_ASSERT_OK(mark);
      EXPECT_TRUE(mark->empty());
      TxMarks marks;
      PLUVO_EXPECT_OK(
          limited->Transaction(ctx_, [&](Handle& tx) { return Insert(tx); }, {.marks = &marks}));
      EXPECT_TRUE(marks.begin.empty() && marks.commit.empty());
    }
    PLUVO_EXPECT_OK(limited->Close());
  }
  EXPECT_EQ(*db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items"), 2);
}

TEST_F(PostgresDriverTest, ContextEndCancelsARunningStatement) {
  auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
  auto start = Clock::now();
  // A sleep of five minutes: the bound below tells the cancel from it on any machine.
  Error err = db_->Exec(ctx, "SELECT pg_sleep(300)").error();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  EXPECT_LT(Clock::now() - start, 30s);
  // The connection went back to the pool in working order.
  auto one = db_->Get<int64_t>(ctx_, "SELECT 1");
  PLUVO_ASSERT_OK(one);

  // Inside a transaction the cancelled statement ends the transaction too.
  auto [ctx2, cancel2] = WithTimeout(ctx_, 200ms);
  err = db_->Transaction(ctx2, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx2, "INSERT INTO items (id, name) VALUES (1, 'a')").error());
    return tx.Exec(ctx2, "SELECT pg_sleep(30)").error();
  });
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items");
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(PostgresDriverTest, SerializableConflictCarries40001) {
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')").error());
  auto other = testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(other);
  TxOptions serializable{.isolation = Isolation::kSerializable};
  // Write skew: each reads what the other writes.
  Error second;
  Error first = db_->Transaction(
      ctx_,
      [&](Handle& a) -> Error {
        PLUVO_TRY(a.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items WHERE done").error());
        second = (*other)->Transaction(
            ctx_,
            [&](Handle& b) -> Error {
              PLUVO_TRY(b.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items WHERE done").error());
              return b.Exec(ctx_, "UPDATE items SET done = true WHERE id = 2").error();
            },
            serializable);
        return a.Exec(ctx_, "UPDATE items SET done = true WHERE id = 1").error();
      },
      serializable);
  PLUVO_EXPECT_OK(second);
  EXPECT_EQ(SQLState(first), "40001") << first.Message();
  PLUVO_EXPECT_OK((*other)->Close());
}

// A statement that failed inside a transaction aborts it: every later statement, alone or in
// a pipeline, and the commit answer that failure (its SQLSTATE first), never the server's
// "current transaction is aborted" (25P02), and nothing is kept.
TEST_F(PostgresDriverTest, ALaterStatementOfAnAbortedTransactionAnswersTheFailureThatAbortedIt) {
  Error later, pipelined;
  Error committed = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (7, 'kept?')").error());
    Error failed =
        tx.Get<int64_t>(ctx_, "SELECT 1 / (SELECT COUNT(*) FROM items WHERE id < 0)").error();
    EXPECT_EQ(SQLState(failed), "22012") << failed.Message();
    // The caller goes on as a careless handler would.
    later = tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items").error();
    Batch batch;
    batch.Exec(nullptr, "UPDATE items SET name = 'x' WHERE id = 7");
    batch.Exec(nullptr, "UPDATE items SET name = 'y' WHERE id = 7");
    pipelined = RunBatch(ctx_, tx, batch);
    return Error();
  });
  EXPECT_EQ(SQLState(later), "22012") << later.Message();
  EXPECT_EQ(SQLState(pipelined), "22012") << pipelined.Message();
  EXPECT_EQ(SQLState(committed), "22012") << committed.Message();
  PLUVO_ASSERT_OK_AND_ASSIGN(int64_t left,
                             db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM items WHERE id = 7"));
  EXPECT_EQ(left, 0);
  // The connection serves the next transaction as usual.
  PLUVO_EXPECT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (8, 'kept')").error();
  }));
}

// Reads, alone or in a read-only unit, read one snapshot without the serializable checks,
// whose predicate locks would make concurrent writers lose their commits; a unit that may
// write, and a write on its own, stay serializable.
TEST_F(PostgresDriverTest, ReadsTakeASnapshotAndWritesStaySerializable) {
  // As the server connects: serializable unless a unit says otherwise.
  const std::string url = pg_->url();
  auto opened = testing::PostgresTestDatabase::Connect(
      url + (url.find('?') == std::string::npos ? "?" : "&") +
      "options=-cdefault_transaction_isolation%3Dserializable");
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<DB> db = *opened;
  auto level = [&](Handle& h) {
    Result<std::string> got =
        h.Get<std::string>(ctx_, "SELECT current_setting('transaction_isolation')");
    PLUVO_EXPECT_OK(got);
    return got.ok() ? *got : "";
  };
  EXPECT_EQ(level(*db), "repeatable read");
  std::string read_only, writing;
  PLUVO_ASSERT_OK(db->Transaction(ctx_,
                                  [&](Handle& tx) {
                                    read_only = level(tx);
                                    return Error();
                                  },
                                  {.read_only = true}));
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](Handle& tx) {
    writing = level(tx);
    return tx.Exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'a')").error();
  }));
  EXPECT_EQ(read_only, "repeatable read");
  EXPECT_EQ(writing, "serializable");
  PLUVO_ASSERT_OK_AND_ASSIGN(
      ExecResult updated,
      db->Exec(ctx_,
               "UPDATE items SET name = current_setting('transaction_isolation') WHERE id = 1"));
  EXPECT_EQ(updated.rows_affected, 1);
  EXPECT_THAT(db->Get<std::string>(ctx_, "SELECT name FROM items WHERE id = 1"),
              testsupport::IsOkAndHolds(std::string("serializable")));
}

// A read on its own that loses a serialization race before its first row runs again; one
// that loses it after rows went to the caller answers the failure, and the rows came once.
TEST_F(PostgresDriverTest, AReadThatLostARaceBeforeItsFirstRowRunsAgain) {
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE SEQUENCE read_races").error());
  // Loses a race on its first call only: a sequence is not rolled back with the statement.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE FUNCTION first_call_loses() RETURNS bigint AS $$ BEGIN "
                            "IF nextval('read_races') = 1 THEN RAISE EXCEPTION 'lost' USING "
                            "ERRCODE = '40001'; END IF; RETURN 7; END $$ LANGUAGE plpgsql")
                      .error());
  PLUVO_ASSERT_OK_AND_ASSIGN(int64_t got, db_->Get<int64_t>(ctx_, "SELECT first_call_loses()"));
  EXPECT_EQ(got, 7);

  PLUVO_ASSERT_OK(db_->Exec(ctx_, "SELECT setval('read_races', 1, false)").error());
  std::vector<int64_t> seen;
  Error late = db_->ForEach(
      ctx_,
      "SELECT CASE WHEN i < 3 THEN i ELSE first_call_loses() END FROM generate_series(1, 5) AS i",
      [&](const Row& row) -> Error {
        int64_t v = 0;
        PLUVO_TRY(row.Scan(&v));
        seen.push_back(v);
        return Error();
      });
  EXPECT_EQ(SQLState(late), "40001") << late.Message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

// A read that stopped after its first row and whose statement then failed on the server
// (a lost serialization race can come so) answers that failure, not a clean stop: the
// transaction is aborted, and the unit must learn why.
TEST_F(PostgresDriverTest, AFailureAfterAnEarlyStopIsTheReadsAnswer) {
  Error stopped_read;
  Error committed = db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    stopped_read = tx.Get<int64_t>(ctx_,
                                   "SELECT CASE WHEN i < 3 THEN i ELSE 1 / (i - i) END "
                                   "FROM generate_series(1, 5) AS i")
                       .error();
    return stopped_read;
  });
  EXPECT_EQ(SQLState(stopped_read), "22012") << stopped_read.Message();
  EXPECT_EQ(SQLState(committed), "22012") << committed.Message();
  Error outside = db_->Get<int64_t>(ctx_,
                                    "SELECT CASE WHEN i < 3 THEN i ELSE 1 / (i - i) END "
                                    "FROM generate_series(1, 5) AS i")
                      .error();
  EXPECT_EQ(SQLState(outside), "22012") << outside.Message();
}

TEST(PostgresConnStringTest, ParsesBothFormsAndHidesTheStringOnFailure) {
  auto url =
      ParsePostgresConnString("postgresql://app:s3cret@db.example:6543/pluvo?sslmode=require");
  PLUVO_ASSERT_OK(url);
  EXPECT_EQ(url->Get("user"), "app");
  EXPECT_EQ(url->Get("password"), "s3cret");
  EXPECT_EQ(url->Get("host"), "db.example");
  EXPECT_EQ(url->Get("port"), "6543");
  EXPECT_EQ(url->Get("dbname"), "pluvo");
  EXPECT_EQ(url->Get("sslmode"), "require");

  auto kv = ParsePostgresConnString("host=/run/pg dbname=pluvo password='a b\\'c'");
  PLUVO_ASSERT_OK(kv);
  EXPECT_EQ(kv->Get("password"), "a b'c");
  EXPECT_EQ(kv->Get("user"), std::nullopt);  // left to the environment

  for (const char* bad : {"host=x password=s3cret nonsense", "postgres://u:s3cret@h/db?bogus=1",
                          "password='s3cret"}) {
    auto r = ParsePostgresConnString(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  }
}

TEST(PostgresConnectTest, GivesUpAtTheTimeoutOrWhenTheContextEnds) {
  // A server that takes the connection and never answers.
  testsupport::HeldPort server;
  ASSERT_NE(server.port(), 0);
  std::string dsn = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                    " user=u dbname=d sslmode=disable connect_timeout=2";
  auto params = ParsePostgresConnString(dsn);
  PLUVO_ASSERT_OK(params);
  auto driver = NewPostgresDriver(*params);
  PLUVO_ASSERT_OK(driver);

  auto start = Clock::now();
  auto conn = (*driver)->Connect(Context());
  auto took = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Kind(), ErrorKind::kTimeout) << conn.error().Message();
  EXPECT_GE(took, 1900ms);
  // The server never answers: without the time-out the attempt would wait for ever.
  EXPECT_LT(took, 30s);

  // Cancelled once the server holds the connection: the attempt ends at once. A server of
  // its own, so the connection it takes is this attempt's, and a time-out of ten minutes, so
  // that only the cancel can end it within the bound below.
  testsupport::HeldPort waiting;
  ASSERT_NE(waiting.port(), 0);
  auto waiting_params =
      ParsePostgresConnString("host=127.0.0.1 port=" + std::to_string(waiting.port()) +
                              " user=u dbname=d sslmode=disable connect_timeout=600");
  PLUVO_ASSERT_OK(waiting_params);
  auto waiting_driver = NewPostgresDriver(*waiting_params);
  PLUVO_ASSERT_OK(waiting_driver);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<Clock::rep> cancelled_at{0};
  std::jthread canceller([&waiting, &cancelled_at, cancel = cancel] {
    waiting.AwaitConnection(10s);
    cancelled_at = Clock::now().time_since_epoch().count();
    cancel();
  });
  conn = (*waiting_driver)->Connect(ctx);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), ErrCanceled())) << conn.error().Message();
  EXPECT_LT(returned - Clock::time_point(Clock::duration(cancelled_at.load())), 30s);
}

// A refusal of the server carries its SQLSTATE and whom and where it refused, with the
// message as libpq words it by default; a server out of reach is a connection failure, and a
// refusal is not.
TEST(PostgresConnectTest, RefusalsCarryTheirCodeAndAMissingServerIsAConnectionFailure) {
  auto server = testing::PostgresTestDatabase::ServerURL();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server";
  auto params = ParsePostgresConnString(*server);
  PLUVO_ASSERT_OK(params);
  params->Set("password", "wrong-s3cret");
  auto driver = NewPostgresDriver(*params);
  PLUVO_ASSERT_OK(driver);
  auto conn = (*driver)->Connect(Context());
  ASSERT_FALSE(conn.ok());
  const DriverError* refusal = FindDriverError(conn.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->sqlstate, "28P01") << refusal->message;
  EXPECT_EQ(refusal->user, params->Get("user").value_or(""));
  EXPECT_EQ(refusal->server,
            params->Get("host").value_or("") + ":" + params->Get("port").value_or(""));
  EXPECT_NE(refusal->message.find("password authentication failed"), std::string::npos)
      << refusal->message;
  EXPECT_EQ(refusal->message.find("28P01"), std::string::npos) << refusal->message;
  EXPECT_EQ(refusal->message.find("LOCATION"), std::string::npos) << refusal->message;
  EXPECT_FALSE(IsConnectionFailure(conn.error()));

  auto refused = ParsePostgresConnString("host=127.0.0.1 port=1 user=u dbname=d sslmode=disable");
  PLUVO_ASSERT_OK(refused);
  auto d = NewPostgresDriver(*refused);
  PLUVO_ASSERT_OK(d);
  auto c = (*d)->Connect(Context());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsConnectionFailure(c.error())) << c.error().Message();
}

}  // namespace
}  // namespace pluvo::sqldb
