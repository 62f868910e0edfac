// A transaction that reads SQLite's database file through a memory map: the map lasts as
// long as the transaction on every way it can end, and no pooled connection keeps one.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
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

constexpr int64_t kMapBytes = int64_t{64} << 20;

constexpr const char* kEndlessWrite =
    "INSERT INTO rows (body) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
    "WHERE x < 1000000000) SELECT 'filler' FROM c";

Error ReadAll(const Context& ctx, Handle& h) {
  return h.ForEach(ctx, "SELECT body FROM rows", [](const Row&) { return Error(); });
}

class SQLiteFileMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/app.db";
    db_ = Open("");
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "PRAGMA journal_mode = WAL").error());
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").error());
    PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
      for (int i = 0; i < 2000; ++i) {
        PLUVO_TRY(
            tx.Exec(ctx_, "INSERT INTO rows (body) VALUES (?)", std::string(200, 'x')).error());
      }
      return Error();
    }));
    // SQLite maps only the database file; rows still in the log are read from it.
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)").error());
  }

  // One connection, kept while idle, so every call and transaction runs on the same one
  // unless the pool discards it.
  std::shared_ptr<DB> Open(const std::string& query) {
    auto driver = NewSQLiteDriver("file://" + path_ + "?_pragma=busy_timeout(2000)" + query);
    PLUVO_EXPECT_OK(driver);
    return DB::Open(std::move(*driver), {.max_open = 1, .max_idle = 1});
  }

  bool Mapped() const {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.size() > path_.size() &&
          line.compare(line.size() - path_.size() - 1, std::string::npos, " " + path_) == 0) {
        return true;
      }
    }
    return false;
  }

  // The pooled connection the next call gets (marks name their connection).
  uint64_t ConnectionOf(DB& db) {
    Result<DataMark> mark = db.ReadMark(ctx_);
    PLUVO_EXPECT_OK(mark);
    return mark.ok() ? mark->conn : 0;
  }

  testing::TempDir dir_;
  std::string path_;
  Context ctx_;
  std::shared_ptr<DB> db_;
};

// Each way a mapped transaction ends leaves no map behind and keeps the connection, whose
// later reads go page by page again.
TEST_F(SQLiteFileMapTest, TheMapEndsWithItsTransactionHoweverItEnds) {
  const Error kFailed = Sentinel("failed on purpose");
  enum class Outcome { kCommits, kFails, kThrows };
  struct Case {
    const char* name;
    bool read_only;
    // Runs in the mapped transaction; cancel ends ctx.
    std::function<Error(const Context& ctx, const CancelFunc& cancel, Handle& tx)> body;
    Outcome outcome = Outcome::kFails;
  };
  const Case cases[] = {
      {"the read succeeds", true,
       [](const Context& ctx, const CancelFunc&, Handle& tx) { return ReadAll(ctx, tx); },
       Outcome::kCommits},
      {"a statement after the read fails", true,
       [](const Context& ctx, const CancelFunc&, Handle& tx) {
         PLUVO_TRY(ReadAll(ctx, tx));
         return tx.Exec(ctx, "SELECT * FROM nowhere").error();
       }},
      {"the row handler fails", true,
       [&](const Context& ctx, const CancelFunc&, Handle& tx) {
         int seen = 0;
         return tx.ForEach(ctx, "SELECT body FROM rows",
                           [&](const Row&) { return ++seen == 1000 ? kFailed : Error(); });
       }},
      {"the context ends during the read", true,
       [](const Context& ctx, const CancelFunc& cancel, Handle& tx) {
         return tx.ForEach(ctx, "SELECT body FROM rows", [&](const Row&) {
           cancel();
           return Error();
         });
       }},
      {"the context ends after the read", true,
       [](const Context& ctx, const CancelFunc& cancel, Handle& tx) {
         Error err = ReadAll(ctx, tx);
         cancel();
         return err;
       }},
      {"the body throws", true,
       [](const Context& ctx, const CancelFunc&, Handle& tx) -> Error {
         PLUVO_TRY(ReadAll(ctx, tx));
         throw std::runtime_error("thrown on purpose");
       },
       Outcome::kThrows},
      {"the engine rolled the transaction back itself", false,
       [](const Context& ctx, const CancelFunc&, Handle& tx) {
         PLUVO_TRY(ReadAll(ctx, tx));
         auto [timed, cancel_timed] = WithTimeout(ctx, 50ms);
         return tx.Exec(timed, kEndlessWrite).error();
       }},
      {"the commit finds the transaction ended by the engine", false,
       [](const Context& ctx, const CancelFunc&, Handle& tx) {
         PLUVO_TRY(ReadAll(ctx, tx));
         auto [timed, cancel_timed] = WithTimeout(ctx, 50ms);
         tx.Exec(timed, kEndlessWrite).error().Ignore();
         return Error();
       }},
  };
  const uint64_t conn = ConnectionOf(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: a second run must map and unmap again on the same connection.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto [ctx, cancel] = WithCancel(ctx_);
      bool mapped_inside = false;
      auto run = [&] {
        return db_->Transaction(
            ctx,
            [&](Handle& tx) {
              // Looked at as the body ends, also when it throws.
              struct Look {
                std::function<void()> look;
                ~Look() { look(); }
              } look{[&] { mapped_inside = Mapped(); }};
              return c.body(ctx, cancel, tx);
            },
            TxOptions{.read_only = c.read_only, .map_file_bytes = kMapBytes});
      };
      switch (c.outcome) {
        case Outcome::kCommits:
          PLUVO_EXPECT_OK(run());
          break;
        case Outcome::kFails:
          EXPECT_TRUE(run()) << "the transaction must fail";
          break;
        case Outcome::kThrows:
          EXPECT_THROW(run().Ignore(), std::runtime_error);
          break;
      }
      EXPECT_TRUE(mapped_inside) << "the transaction read through a map";
      EXPECT_FALSE(Mapped()) << "the map outlived its transaction";
      EXPECT_EQ(ConnectionOf(*db_), conn) << "the connection was not kept";
      PLUVO_EXPECT_OK(ReadAll(ctx_, *db_));
      EXPECT_FALSE(Mapped()) << "a later read went through a map";
    }
  }
}

// A map the caller sets itself, outside a mapped transaction, does not go back into the
// pool: the connection is closed and the next call reads through a new one, page by page.
TEST_F(SQLiteFileMapTest, AConnectionACallerMappedIsNotLentAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = ConnectionOf(*db_);
    PLUVO_ASSERT_OK(db_->Exec(ctx_, "PRAGMA mmap_size = 67108864").error());
    PLUVO_ASSERT_OK(ReadAll(ctx_, *db_));
    EXPECT_FALSE(Mapped());
    EXPECT_NE(ConnectionOf(*db_), before);
    EXPECT_EQ(db_->Stats().open, 1);
  }
  // Inside a transaction the caller's own map lasts as long as the transaction.
  PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, "PRAGMA mmap_size = 67108864").error());
    PLUVO_TRY(ReadAll(ctx_, tx));
    EXPECT_TRUE(Mapped());
    return Error();
  }));
  PLUVO_ASSERT_OK(ReadAll(ctx_, *db_));
  EXPECT_FALSE(Mapped());
}

// A map the connection string asks for is the connection's own: it stays, connections
// keep being reused, and a mapped transaction puts that limit back rather than none.
TEST_F(SQLiteFileMapTest, AMapTheConnectionStringSetsStays) {
  PLUVO_ASSERT_OK(db_->Close());
  std::shared_ptr<DB> db = Open("&_pragma=mmap_size(1048576)");
  const uint64_t conn = ConnectionOf(*db);
  PLUVO_ASSERT_OK(db->Transaction(
      ctx_, [&](Handle& tx) { return ReadAll(ctx_, tx); },
      TxOptions{.read_only = true, .map_file_bytes = kMapBytes}));
  Result<int64_t> limit = db->Get<int64_t>(ctx_, "PRAGMA mmap_size");
  PLUVO_ASSERT_OK(limit);
  EXPECT_EQ(*limit, 1048576);
  PLUVO_ASSERT_OK(ReadAll(ctx_, *db));
  EXPECT_TRUE(Mapped());
  EXPECT_EQ(ConnectionOf(*db), conn);
  PLUVO_EXPECT_OK(db->Close());
}

// SQLite sets the map limit, and fixes the value the query form reports, while it prepares
// the pragma: run again on the same connection, each must act and report anew.
TEST_F(SQLiteFileMapTest, AMapPragmaRunAgainActsAgain) {
  struct Step {
    const char* set;
    int64_t limit;
  };
  const Step steps[] = {
      {"PRAGMA mmap_size = 67108864", 67108864},
      {"PRAGMA mmap_size = 0", 0},
      {"PRAGMA mmap_size = 67108864", 67108864},
      {" pragma  mmap_size = 0", 0},
      {"/* again */ PRAGMA mmap_size = 67108864", 67108864},
      {"PRAGMA mmap_size = 0", 0},
      {"/* again */ PRAGMA mmap_size = 67108864", 67108864},
      {" pragma  mmap_size = 0", 0},
  };
  const uint64_t conn = ConnectionOf(*db_);
  PLUVO_ASSERT_OK(db_->Transaction(ctx_, [&](Handle& tx) -> Error {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.set);
      PLUVO_TRY(tx.Exec(ctx_, step.set).error());
      PLUVO_ASSIGN_OR_RETURN(int64_t limit, tx.Get<int64_t>(ctx_, "PRAGMA mmap_size"));
      EXPECT_EQ(limit, step.limit);
      PLUVO_TRY(ReadAll(ctx_, tx));
      EXPECT_EQ(Mapped(), step.limit > 0);
    }
    return Error();
  }));
  EXPECT_EQ(ConnectionOf(*db_), conn) << "the connection ended as it began, and was kept";
}

}  // namespace
}  // namespace pluvo::sqldb
