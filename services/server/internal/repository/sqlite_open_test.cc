/*
 * Opens real SQLite files in a temporary directory and checks what each open leaves on disk, in
 * the connection settings and in the error. MakeFile prepares files through the bare SQLite API,
 * so a test chooses the version and journal mode that the open then meets. ModeOf, Exists and
 * JournalMode look at the outcome afterwards. Refusals are checked both as typed errors and as the
 * public text drawn from them. The last test follows a time through an opened connection into a
 * table and back.
 */
#include "services/server/internal/repository/sqlite_open.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/stored_time.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {
namespace {

// Narrowed to the int that MakeFile and the version cases take; SQLite's user_version is itself a
// 32-bit field.
constexpr int kCurrent = static_cast<int>(kCurrentSchemaVersion);

// The public text of a refused open of a file of version.
std::string RefusedText(int64_t version) {
  // The wording is spelled out here, so a change to the public text fails these tests.
  return Sprintf(
      "当前工作区数据库版本为 %d，目标版本为 %d，尚未识别此历史版本的升级路径。"
      "原工作区数据已保留，请保留诊断信息以便修复升级。",
      version, kCurrentSchemaVersion);
}

// Keeps only the nine permission bits. A path that cannot be examined gives -1, which equals no
// mode, so a missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// False on any stat failure, a missing parent directory included.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Writes a file of the given version with a table in it (or none), in rollback journal
// mode, through a bare SQLite connection.
void MakeFile(const std::string& path, int version, bool with_table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
  if (with_table) sql += "CREATE TABLE old (id INTEGER);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the open under test, so this connection holds no lock on the file by then.
  sqlite3_close(db);
}

// A failed query returns its error text in place of a mode, so the reason shows up in the failed
// comparison.
std::string JournalMode(sqldb::Handle& db) {
  auto mode = db.Get<std::string>(Context(), "PRAGMA journal_mode");
  return mode.ok() ? *mode : mode.error().Message();
}

// googletest builds a new fixture for each test, so no test sees another's files.
class SQLiteOpenTest : public ::testing::Test {
 protected:
  sqldb::testing::TempDir dir_;
  Context ctx_;
};

TEST_F(SQLiteOpenTest, NewFileIsPrivateInWALModeAtVersionZero) {
  std::string parent = dir_.path() + "/a";
  std::string path = parent + "/b/app.db";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077 the directory would start at 0700 and the later
  // check for 0755 would fail. chmod is not subject to it.
  chmod(parent.c_str(), 0755);
  auto db = OpenSQLite(ctx_, path);
  PLUVO_ASSERT_OK(db);
  EXPECT_EQ(ModeOf(parent + "/b"), 0700) << "a created directory";
  EXPECT_EQ(ModeOf(parent), 0755) << "only the file's own directory is tightened";
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(JournalMode(**db), "wal");
  // The companions SQLite creates on first use take the file's mode.
  PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE TABLE t (x); DROP TABLE t").error());
  EXPECT_EQ(ModeOf(path + "-wal"), 0600);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600);
  auto version = (*db)->Get<int64_t>(ctx_, "PRAGMA user_version");
  PLUVO_ASSERT_OK(version);
  EXPECT_EQ(*version, 0);

  sqldb::PoolStats stats = (*db)->Stats();
  EXPECT_EQ(stats.max_open, 8);
  EXPECT_EQ(stats.max_idle, 4);
  // Every connection runs the pragmas of the connection string.
  auto fk = (*db)->Get<int64_t>(ctx_, "PRAGMA foreign_keys");
  auto sync = (*db)->Get<int64_t>(ctx_, "PRAGMA synchronous");
  auto cache = (*db)->Get<int64_t>(ctx_, "PRAGMA cache_size");
  ASSERT_TRUE(fk.ok() && sync.ok() && cache.ok());
  EXPECT_EQ(*fk, 1);
  EXPECT_EQ(*sync, 1);       // NORMAL
  // A negative cache_size counts KiB, so this is 8 MiB for each connection; a positive one would
  // count pages.
  EXPECT_EQ(*cache, -8192);  // KiB
  PLUVO_EXPECT_OK((*db)->Close());

  // An existing directory is tightened to 0700 as well.
  chmod((parent + "/b").c_str(), 0750);
  // The table created above was dropped again, so the file still counts as version 0 with no
  // tables and passes the version gate a second time.
  auto again = OpenSQLite(ctx_, path);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(ModeOf(parent + "/b"), 0700);
}

TEST_F(SQLiteOpenTest, VersionGate) {
  struct Case {
    int version;
    bool with_table;
    bool ordinary_opens;
    bool migration_opens;
  };
  // Version 0 is decided by its tables: with one the file is refused by both opens, without one it
  // is taken as new. Of the older versions, 3 is accepted as a migration source and 2 is not.
  const Case cases[] = {
      {kCurrent, true, true, true}, {kCurrent - 1, true, false, true},
      {3, true, false, true},       {2, true, false, false},
      {0, true, false, false},      {kCurrent + 1, true, false, false},
      {0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    // The "-t" keeps the two version 0 cases apart, as v0-t.db and v0.db.
    std::string path =
        dir_.path() + "/v" + std::to_string(c.version) + (c.with_table ? "-t" : "") + ".db";
    MakeFile(path, c.version, c.with_table);

    auto ordinary = OpenSQLite(ctx_, path);
    EXPECT_EQ(ordinary.ok(), c.ordinary_opens);
    if (!ordinary.ok()) {
      const auto* info = As<UnsupportedDatabaseVersionError>(ordinary.error());
      ASSERT_NE(info, nullptr) << ordinary.error().Message();
      EXPECT_EQ(info->version, c.version);
      EXPECT_EQ(ordinary.error().Message(),
                Sprintf("unsupported database version %d; automatic migration to version %d "
                        "requires an identified source schema; original data preserved",
                        c.version, kCurrentSchemaVersion));
      EXPECT_FALSE(Exists(path + "-wal")) << "a refused file is not switched to WAL";
    } else {
      EXPECT_EQ(JournalMode(**ordinary), "wal");
      PLUVO_EXPECT_OK((*ordinary)->Close());
    }

    // The migration open gets its own copy, because a successful ordinary open has already
    // switched the first file to WAL.
    std::string fresh = path + ".migration";
    MakeFile(fresh, c.version, c.with_table);
    auto migration = internal::OpenSQLite(ctx_, fresh, true);
    EXPECT_EQ(migration.ok(), c.migration_opens);
    if (migration.ok()) {
      // This covers the current version and the new empty file too: with the flag set, none of the
      // accepted files is switched to WAL.
      EXPECT_EQ(JournalMode(**migration), "delete") << "a migration source keeps its journal";
      EXPECT_EQ(ModeOf(fresh), 0600);
    }
  }
}

TEST_F(SQLiteOpenTest, UnsupportedVersionOffersItsPublicMessage) {
  std::string path = dir_.path() + "/v24.db";
  // The file has a table, so 24 only has to differ from the current version for the ordinary open
  // to refuse it.
  MakeFile(path, 24, true);
  auto db = OpenSQLite(ctx_, path);
  ASSERT_FALSE(db.ok());
  Error wrapped = Errorf("opening workspace database resources: %w", db.error());
  // The public text is found through the added wrapping, while an error that carries none gives an
  // empty string.
  EXPECT_EQ(PublicMessage(wrapped), RefusedText(24));
  EXPECT_EQ(PublicMessage(Error("other")), "");
}

// Health shows the most precise text a refused open carries, and the refusal keeps the
// cause's own text for the log.
TEST_F(SQLiteOpenTest, ARefusedOpenOffersThePreciseTextItCarries) {
  const Error empty =
      Errorf("reading database /w/app.db: %w", NewEmptyDatabaseFileError("/w/app.db"));
  // A cause with a public text of its own supplies it, even beneath a further wrapping as in the
  // first case. Any other cause gets the general text built around its message. The last case
  // shows that the same cause without the refusal around it offers nothing.
  const struct {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"an empty file", NewDatabaseRefusedError(empty),
       "数据库文件为空（0 字节），已原样保留，没有当作新数据库打开：/w/app.db。请从备份恢复该"
       "文件。 / The database file is empty (0 bytes); it was kept as it is and not opened as a "
       "new database: /w/app.db. Restore it from a backup."},
      {"a version of its own", NewDatabaseRefusedError(NewUnsupportedDatabaseVersionError(24)),
       RefusedText(24)},
      {"any other cause", NewDatabaseRefusedError(Error("file is not a database")),
       "数据库无法打开：file is not a database / The database could not be opened: file is not "
       "a database"},
      {"not refused", Error("file is not a database"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublicMessage(c.err), c.want);
  }
  EXPECT_EQ(NewDatabaseRefusedError(empty).Message(), empty.Message());
  // The cause stays reachable by type, so a caller can still tell an empty file from other
  // refusals.
  EXPECT_TRUE(As<EmptyDatabaseFileError>(NewDatabaseRefusedError(empty)) != nullptr);
}

TEST_F(SQLiteOpenTest, InMemoryDatabasesUseOneConnectionAndTouchNoFiles) {
  // The second name looks like a path into a directory that does not exist. Treating it as a file
  // would create "sub", which the check after the loop would notice.
  for (std::string name : {std::string(":memory:"), "file:" + dir_.path() + "/sub/x?mode=memory"}) {
    SCOPED_TRACE(name);
    auto db = OpenSQLite(ctx_, name);
    PLUVO_ASSERT_OK(db);
    EXPECT_EQ((*db)->Stats().max_open, 1);
    // The idle limit matters as much as the open limit: a private in-memory database vanishes when
    // its last connection closes.
    EXPECT_EQ((*db)->Stats().max_idle, 1);
    // One connection, so the table stays visible to every later call.
    PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE TABLE t (x)").error());
    PLUVO_ASSERT_OK((*db)->Exec(ctx_, "INSERT INTO t VALUES (1)").error());
    auto n = (*db)->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t");
    PLUVO_ASSERT_OK(n);
    EXPECT_EQ(*n, 1);
  }
  EXPECT_FALSE(Exists(dir_.path() + "/sub"));
}

TEST_F(SQLiteOpenTest, ReadVersionNeverWrites) {
  std::string missing = dir_.path() + "/missing/app.db";
  auto none = ReadVersion(ctx_, missing);
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  // Not even the parent directory may appear, although an ordinary open of the same path would
  // create it.
  EXPECT_FALSE(Exists(dir_.path() + "/missing"));

  std::string old = dir_.path() + "/old.db";
  // ReadVersion applies no version gate; it reports 7 without judging whether an open would accept
  // it.
  MakeFile(old, 7, true);
  auto seven = ReadVersion(ctx_, old);
  PLUVO_ASSERT_OK(seven);
  EXPECT_EQ(*seven, 7);

  auto memory = ReadVersion(ctx_, ":memory:");
  PLUVO_ASSERT_OK(memory);
  EXPECT_EQ(*memory, 0);

  // A WAL file that another handle holds open reads the same.
  std::string live = dir_.path() + "/live.db";
  auto db = OpenSQLite(ctx_, live);
  PLUVO_ASSERT_OK(db);
  // In WAL mode this change goes to the -wal file first, so a reader that looked at the main file
  // alone could still see 0.
  PLUVO_ASSERT_OK((*db)->Exec(ctx_, Sprintf("PRAGMA user_version = %d", kCurrent)).error());
  auto current = ReadVersion(ctx_, live);
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(*current, kCurrent);

  // Once closed, reading it creates no -wal or -shm file beside it.
  PLUVO_ASSERT_OK((*db)->Close());
  // Closing the last connection removes the -wal file. Asserted first, so that a leftover is not
  // mistaken for one that ReadVersion created.
  ASSERT_FALSE(Exists(live + "-wal"));
  auto closed = ReadVersion(ctx_, live);
  PLUVO_ASSERT_OK(closed);
  EXPECT_EQ(*closed, kCurrent);
  EXPECT_FALSE(Exists(live + "-wal"));
  EXPECT_FALSE(Exists(live + "-shm"));
}

TEST_F(SQLiteOpenTest, TimesAreStoredAsFixedWidthUTCText) {
  auto db = OpenSQLite(ctx_, dir_.path() + "/t.db");
  PLUVO_ASSERT_OK(db);
  PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE TABLE t (at datetime, maybe datetime)").error());
  // 10:09:10.12 at +02:00 is 08:09:10.12 in UTC, and the fraction is padded to nine digits in the
  // stored text.
  Result<Time> east = ParseRFC3339("2024-05-01T10:09:10.12+02:00");
  PLUVO_ASSERT_OK(east);
  // A null pointer is stored as NULL, whereas a non-null one stores the time it points to.
  const Time* none = nullptr;
  PLUVO_ASSERT_OK((*db)->Exec(ctx_, "INSERT INTO t VALUES (?, ?)", &*east, none).error());
  auto stored = (*db)->Get<std::string>(ctx_, "SELECT at FROM t");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(*stored, "2024-05-01 08:09:10.120000000+00:00");
  auto is_null = (*db)->Get<int64_t>(ctx_, "SELECT maybe IS NULL FROM t");
  PLUVO_ASSERT_OK(is_null);
  EXPECT_EQ(*is_null, 1);
  auto back = (*db)->Get<Time>(ctx_, "SELECT at FROM t");
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, *east);
  // Comparisons in SQL see the same text form.
  auto found = (*db)->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM t WHERE at = ?", *east);
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(*found, 1);
  // A whole second is still written with nine fraction digits.
  EXPECT_EQ(FormatSQLiteTime(Time::FromUnix(0)), "1970-01-01 00:00:00.000000000+00:00");
}

}  // namespace
}  // namespace pluvo::repository
