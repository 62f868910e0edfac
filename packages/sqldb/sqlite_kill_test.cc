// A writer killed while the background checkpoint copies its log loses no commit it saw
// succeed. The writer is a child process, killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::sqldb {
namespace {

// The child: commits rows 1, 2, ... of about 32 KiB each through a pool and reports each
// id on `out` once its commit returned. It never returns.
[[noreturn]] void WriteUntilKilled(const std::string& path, int out) {
  auto driver = NewSQLiteDriver("file://" + path + "?_pragma=synchronous(NORMAL)");
  if (!driver.ok()) ::_exit(2);
  auto db = DB::Open(std::move(*driver), {.max_open = 2, .max_idle = 2});
  Context ctx;
  for (int64_t id = 1;; ++id) {
    if (db->Exec(ctx, "INSERT INTO t (id, b) VALUES (?, randomblob(32768))", id).error()) {
      ::_exit(3);
    }
    if (::write(out, &id, sizeof(id)) != static_cast<ssize_t>(sizeof(id))) ::_exit(4);
  }
}

TEST(SQLiteKillTest, KilledWriterLosesNoCommittedRow) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, "
                           "b BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    WriteUntilKilled(path, fds[1]);
  }
  ::close(fds[1]);
  // About 10 frames a row: several background copies run before the kill.
  int64_t last = 0;
  while (last < 700) {
    int64_t id = 0;
    ASSERT_EQ(::read(fds[0], &id, sizeof(id)), static_cast<ssize_t>(sizeof(id)))
        << "the writer stopped early";
    last = id;
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  // Ids the child committed after the last one read may be there too.
  while (true) {
    int64_t id = 0;
    if (::read(fds[0], &id, sizeof(id)) != static_cast<ssize_t>(sizeof(id))) break;
    last = id;
  }
  ::close(fds[0]);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MIN(id), MAX(id) FROM t", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  int64_t count = sqlite3_column_int64(stmt, 0);
  int64_t max = sqlite3_column_int64(stmt, 2);
  EXPECT_EQ(sqlite3_column_int64(stmt, 1), 1);
  EXPECT_GE(max, last) << "a committed row was lost";
  EXPECT_EQ(count, max) << "rows are missing below the last one";
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
}  // namespace pluvo::sqldb
