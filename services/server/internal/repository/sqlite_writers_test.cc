#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {
namespace {

// Runs writers that each read the table and then insert into it, the pattern that fails
// at once with "database is locked" when a write transaction begins deferred.
class Writers {
 public:
  void Run(const std::vector<std::shared_ptr<sqldb::DB>>& handles, int per_writer) {
    std::vector<std::thread> threads;
    for (size_t w = 0; w < handles.size(); ++w) {
      threads.emplace_back([&, w] {
        sqldb::DB& db = *handles[w];
        for (int i = 0; i < per_writer; ++i) {
          Error err = Transaction(ctx_, db, [&](sqldb::Handle& tx) -> Error {
            PLUVO_ASSIGN_OR_RETURN(int64_t n, tx.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t"));
            return tx
                .Exec(ctx_, "INSERT INTO t (writer, seen) VALUES (?, ?)", static_cast<int64_t>(w),
                      n)
                .error();
          });
          if (err) Fail(err);
        }
      });
    }
    // A reader beside them, as the server always has.
    std::atomic<bool> stop = false;
    std::thread reader([&] {
      while (!stop) {
        auto n = handles[0]->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
        if (!n.ok()) Fail(n.error());
      }
    });
    for (auto& th : threads) th.join();
    stop = true;
    reader.join();
  }

  int failures() const { return failures_; }
  std::string first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void Fail(const Error& err) {
    std::lock_guard lock(mu_);
    if (failures_++ == 0) first_ = err.Message();
  }

  Context ctx_;
  std::mutex mu_;
  std::atomic<int> failures_ = 0;
  std::string first_;
};

class SQLiteWritersTest : public ::testing::Test {
 protected:
  std::shared_ptr<sqldb::DB> Open() {
    auto db = OpenSQLite(ctx_, dir_.path() + "/app.db");
    PLUVO_EXPECT_OK(db);
    return *db;
  }
  void CreateTable(sqldb::DB& db) {
    // Stands for a created schema, so that a second open passes the version gate.
    PLUVO_ASSERT_OK(
        db.Exec(ctx_, Sprintf("CREATE TABLE t (id INTEGER PRIMARY KEY, writer INTEGER, seen "
                              "INTEGER); PRAGMA user_version = %d",
                              kCurrentSchemaVersion))
            .error());
  }
  int64_t Rows(sqldb::DB& db) {
    auto n = db.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
    return n.ok() ? *n : -1;
  }
  sqldb::testing::TempDir dir_;
  Context ctx_;
};

TEST_F(SQLiteWritersTest, TwoWritersOfOnePoolBothCommit) {
  auto db = Open();
  CreateTable(*db);
  Writers writers;
  writers.Run({db, db}, 400);
  EXPECT_EQ(writers.failures(), 0) << writers.first();
  EXPECT_EQ(Rows(*db), 800);
}

// Two handles on one file stand for two processes: only SQLite's locks and the busy
// time-out stand between them.
TEST_F(SQLiteWritersTest, WritersOfTwoHandlesWaitForEachOther) {
  auto first = Open();
  CreateTable(*first);
  auto second = Open();
  Writers writers;
  writers.Run({first, second}, 300);
  EXPECT_EQ(writers.failures(), 0) << writers.first();
  EXPECT_EQ(Rows(*first), 600);
}

}  // namespace
}  // namespace pluvo::repository
