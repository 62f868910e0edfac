// Copying a full write-ahead log back into the database file happens on the driver's own
// thread, not in the commit that filled the log, through one connection while copies follow
// each other; the log stays bounded and a closed pool leaves nothing in it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

struct SpyCounts {
  int watched_writes = 0;
  int other_writes = 0;
  int other_syncs = 0;
  int other_opens = 0;
  int other_closes = 0;
};

// The default VFS, except that it counts the writes and syncs of main database files,
// apart for one watched thread and for all others. In WAL mode only a checkpoint writes
// the database file.
class SpyVFS {
 public:
  static constexpr const char* kName = "checkpoint-spy";

  SpyVFS() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = kName;
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &Open;
    methods_ = {};
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 0), SQLITE_OK);
  }
  ~SpyVFS() { sqlite3_vfs_unregister(&vfs_); }

  static void Watch(std::thread::id id) {
    std::lock_guard lock(mu_);
    watched_ = id;
    counts_ = {};
  }
  static SpyCounts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
  };

  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static void Count(sqlite3_file* f, bool sync) {
    if (!reinterpret_cast<File*>(f)->main_db) return;
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() == watched_) {
      if (!sync) ++counts_.watched_writes;
    } else if (sync) {
      ++counts_.other_syncs;
    } else {
      ++counts_.other_writes;
    }
  }

  // Connections of the main database opened and closed by threads other than the watched.
  static void CountOpen(bool open) {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() == watched_) return;
    ++(open ? counts_.other_opens : counts_.other_closes);
  }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (file->main_db) CountOpen(true);
    int rc = base_->xOpen(base_, name, file->real, flags, out);
    if (file->real->pMethods == nullptr) {
      f->pMethods = nullptr;
      return rc;
    }
    {
      std::lock_guard lock(mu_);
      if (methods_.iVersion == 0) {
        methods_ = *file->real->pMethods;
        Forward(&methods_);
      }
    }
    f->pMethods = &methods_;
    return rc;
  }

  static void Forward(sqlite3_io_methods* m) {
    m->xClose = [](sqlite3_file* f) {
      if (reinterpret_cast<File*>(f)->main_db) CountOpen(false);
      sqlite3_file* real = Real(f);
      return real->pMethods->xClose(real);
    };
    m->xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
      return Real(f)->pMethods->xRead(Real(f), p, n, at);
    };
    m->xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
      Count(f, false);
      return Real(f)->pMethods->xWrite(Real(f), p, n, at);
    };
    m->xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return Real(f)->pMethods->xTruncate(Real(f), n);
    };
    m->xSync = [](sqlite3_file* f, int flags) {
      Count(f, true);
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    m->xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return Real(f)->pMethods->xFileSize(Real(f), n);
    };
    m->xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    m->xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    m->xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    };
    m->xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    m->xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    m->xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    m->xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
    };
    m->xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    };
    m->xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    m->xShmUnmap = [](sqlite3_file* f, int del) {
      return Real(f)->pMethods->xShmUnmap(Real(f), del);
    };
    m->xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return Real(f)->pMethods->xFetch(Real(f), at, n, out);
    };
    m->xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), at, p);
    };
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline std::mutex mu_;
  static inline std::thread::id watched_;
  static inline SpyCounts counts_;
  static inline sqlite3_io_methods methods_{};
  sqlite3_vfs vfs_{};
};

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class SQLiteCheckpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<DB> Open(int max_open) {
    path_ = dir_.path() + "/app.db";
    auto driver = NewSQLiteDriver("file://" + path_ + "?vfs=" + SpyVFS::kName +
                                  "&_busy_timeout=5000&_pragma=synchronous(NORMAL)");
    PLUVO_EXPECT_OK(driver);
    auto db = DB::Open(std::move(*driver), {.max_open = max_open, .max_idle = max_open});
    PLUVO_EXPECT_OK(db->Exec(ctx_, "PRAGMA journal_mode = WAL").error());
    PLUVO_EXPECT_OK(
        db->Exec(ctx_, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, b BLOB)").error());
    return db;
  }

  // One row of about `bytes`, in a transaction of its own.
  void Insert(DB& db, int bytes) {
    PLUVO_ASSERT_OK(db.Exec(ctx_, "INSERT INTO t (b) VALUES (randomblob(?))", bytes).error());
  }

  int64_t Rows(DB& db) {
    auto n = db.Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  SpyVFS spy_;
  testing::TempDir dir_;
  std::string path_;
  Context ctx_;
};

TEST_F(SQLiteCheckpointTest, CommitsThatFillTheLogLeaveTheCopyToTheCheckpointer) {
  auto db = Open(2);
  spy_.Watch(std::this_thread::get_id());
  for (int round = 0; round < 3; ++round) {
    int syncs = spy_.counts().other_syncs;
    // About 17 frames a row: the log passes its threshold within the round.
    for (int i = 0; i < 70; ++i) Insert(*db, 64 * 1024);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (spy_.counts().other_syncs == syncs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    SpyCounts c = spy_.counts();
    ASSERT_GT(c.other_syncs, syncs) << "round " << round << ": no checkpoint ran beside the writer";
    EXPECT_GT(c.other_writes, 0);
    EXPECT_EQ(c.watched_writes, 0) << "round " << round << ": the writer copied the log itself";
  }
  EXPECT_EQ(Rows(*db), 210);
}

// The checkpointer opens its connection once for copies that follow each other (each open
// reads the whole schema), lets it go once the writes pause, and opens one again for the
// next burst.
TEST_F(SQLiteCheckpointTest, CopiesInABurstShareOneConnectionThatClosesWhenWritesPause) {
  auto db = Open(2);
  spy_.Watch(std::this_thread::get_id());
  auto burst = [&] {
    for (int round = 0; round < 3; ++round) {
      int syncs = spy_.counts().other_syncs;
      // About 17 frames a row: the log passes its threshold within the round.
      for (int i = 0; i < 70; ++i) Insert(*db, 64 * 1024);
      PLUVO_ASSERT_EVENTUALLY(spy_.counts().other_syncs > syncs);
    }
  };
  burst();
  EXPECT_EQ(spy_.counts().other_opens, 1) << "copies of one burst opened connections of their own";
  PLUVO_EXPECT_EVENTUALLY(spy_.counts().other_closes == 1);
  burst();
  EXPECT_EQ(spy_.counts().other_opens, 2);
  EXPECT_EQ(spy_.counts().watched_writes, 0);
  EXPECT_EQ(Rows(*db), 420);
}

TEST_F(SQLiteCheckpointTest, LogStaysBoundedUnderWritesWithReaders) {
  auto db = Open(6);
  std::atomic<bool> stop = false;
  std::atomic<int> read_failures = 0;
  std::vector<std::thread> readers;
  // Short reads with a moment between them: a log starts over only when a write begins with
  // no read inside it, so readers that never leave a gap (or one read holding its view for
  // long) keep any log from starting over, whoever copies it and in which mode.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto n = db->Get<int64_t>(
            ctx_, "SELECT length(b) FROM t WHERE rowid = (SELECT max(rowid) FROM t)");
        if (!n.ok() && !Is(n.error(), ErrRecordNotFound())) ++read_failures;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // About 7 frames a row: 14,000 frames in all, past three times the inline limit.
  constexpr int kRows = 2000;
  int64_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    Insert(*db, 24 * 1024);
    if (i % 20 == 0) largest = std::max(largest, FileSize(path_ + "-wal"));
  }
  stop = true;
  for (auto& th : readers) th.join();
  largest = std::max(largest, FileSize(path_ + "-wal"));
  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_EQ(Rows(*db), kRows);
  // Four thousand frames of a 4 KiB page and its header, with room for the writes made
  // while the last copy ran.
  constexpr int64_t kFrame = 4096 + 24;
  EXPECT_GT(largest, 0);
  EXPECT_LT(largest, 5000 * kFrame) << "the log grew without bound";
}

TEST_F(SQLiteCheckpointTest, CloseLeavesNoFramesInTheLog) {
  auto db = Open(2);
  // Past the threshold, so a copy may still run when the pool closes.
  for (int i = 0; i < 80; ++i) Insert(*db, 64 * 1024);
  PLUVO_ASSERT_OK(db->Close());
  EXPECT_EQ(FileSize(path_ + "-wal"), -1) << "the closed database still has its log";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 80);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace pluvo::sqldb
