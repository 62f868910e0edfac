#include "services/server/internal/repository/sqlite_open.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/sqldb/sqlite_driver.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/stored_time.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {

namespace {

Result<std::shared_ptr<sqldb::DB>> NewPool(const std::string& dsn, int max_open, int max_idle) {
  Result<std::unique_ptr<sqldb::Driver>> driver = sqldb::NewSQLiteDriver(dsn);
  if (!driver.ok()) return Errorf("opening sqlite database: %w", driver.error());
  sqldb::Options options;
  options.max_open = max_open;
  options.max_idle = max_idle;
  // Readers never take the last two connections: writes and single statements still run
  // while many clients page through reads.
  options.max_read_only = max_open > 2 ? max_open - 2 : 0;
  options.convert_arg = ConvertSQLiteArg;
  return sqldb::DB::Open(std::move(*driver), std::move(options));
}

Error CheckVersion(const Context& ctx, sqldb::Handle& tx, bool allow_migration_source) {
  Result<int64_t> version = tx.Get<int64_t>(ctx, "PRAGMA user_version");
  if (!version.ok()) return Errorf("reading database version: %w", version.error());
  if (*version == kCurrentSchemaVersion) return Error();
  if (allow_migration_source && IsMigrationSource(*version)) return Error();
  Result<int64_t> tables = tx.Get<int64_t>(
      ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!tables.ok()) return Errorf("checking database contents: %w", tables.error());
  // A new, empty file: the schema is created on it next.
  if (*version == 0 && *tables == 0) return Error();
  return NewUnsupportedDatabaseVersionError(*version);
}

Error SecureFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      return Errorf("securing sqlite file %s: %w", filepath::Base(file),
                    SysError("chmod", file, errno));
    }
  }
  return Error();
}

// The checks and settings of an open, on its pool.
Error Configure(const Context& ctx, sqldb::DB& db, const std::optional<std::string>& path,
                bool allow_migration_source) {
  // The gate runs before anything could change the file.
  Error gate = db.Transaction(
      ctx, [&](sqldb::Handle& tx) { return CheckVersion(ctx, tx, allow_migration_source); },
      sqldb::TxOptions{.read_only = true});
  if (gate) return gate;
  if (!allow_migration_source) {
    Result<sqldb::ExecResult> wal = db.Exec(ctx, "PRAGMA journal_mode = WAL");
    if (!wal.ok()) return Errorf("configuring sqlite journal mode: %w", wal.error());
  }
  if (path) PLUVO_TRY(SecureFiles(*path));
  return Error();
}

}  // namespace

namespace internal {

Result<std::shared_ptr<sqldb::DB>> OpenSQLite(const Context& ctx, std::string_view connection,
                                              bool allow_migration_source) {
  std::optional<std::string> path = SQLiteFilesystemPath(connection);
  if (path) {
    std::string dir = filepath::Dir(*path);
    if (Error err = MkdirAll(dir, 0700)) return Errorf("creating database directory: %w", err);
    if (!dir.empty() && dir != "." && ::chmod(dir.c_str(), 0700) != 0) {
      return Errorf("securing database directory: %w", SysError("chmod", dir, errno));
    }
  }
  Result<std::string> dsn = SQLiteConnectionString(connection);
  if (!dsn.ok()) return Errorf("opening sqlite database: %w", dsn.error());
  int max_open = path ? kSQLiteFileMaxOpenConns : 1;
  int max_idle = path ? kSQLiteFileMaxIdleConns : 1;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, NewPool(*dsn, max_open, max_idle));
  if (Error err = Configure(ctx, *db, path, allow_migration_source)) {
    return Join(err, db->Close());
  }
  return db;
}

}  // namespace internal

Result<std::shared_ptr<sqldb::DB>> OpenSQLite(const Context& ctx, std::string_view connection) {
  return internal::OpenSQLite(ctx, connection, false);
}

Result<std::shared_ptr<sqldb::DB>> AdoptSQLite(const Context& ctx, std::shared_ptr<sqldb::DB> db,
                                               std::string_view connection) {
  if (Error err = Configure(ctx, *db, SQLiteFilesystemPath(connection), false)) {
    return Join(err, db->Close());
  }
  return db;
}

namespace {

// The user_version field of the header of a database that no other file can change, or
// nothing when SQLite has to be asked.
std::optional<int64_t> HeaderVersion(const std::string& path, const struct stat& st) {
  struct stat side;
  for (const char* suffix : {"-wal", "-journal"}) {
    if (::lstat((path + suffix).c_str(), &side) == 0 || errno != ENOENT) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return int64_t{0};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  unsigned char header[100];
  ssize_t n = ::pread(fd, header, sizeof(header), 0);
  ::close(fd);
  static constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its NUL
  if (n != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, kMagic, 16) != 0) {
    return std::nullopt;
  }
  uint32_t raw = (uint32_t{header[60]} << 24) | (uint32_t{header[61]} << 16) |
                 (uint32_t{header[62]} << 8) | uint32_t{header[63]};
  return static_cast<int64_t>(static_cast<int32_t>(raw));
}

}  // namespace

Result<int64_t> ReadVersion(const Context& ctx, std::string_view connection) {
  std::optional<std::string> key = SQLiteResourceKey(connection);
  if (!key) return int64_t{0};
  struct stat st;
  if (::stat(key->c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return SysError("stat", *key, errno);
  }
  // A closed database (no write-ahead log, no hot journal) holds its version in the file
  // header; reading it there leaves the directory exactly as it was, whereas opening a WAL
  // database through SQLite creates its -wal and -shm files.
  if (std::optional<int64_t> version = HeaderVersion(*key, st)) return *version;
  PLUVO_ASSIGN_OR_RETURN(std::string dsn, SQLiteConnectionStringWith(*key, "mode", "ro"));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, NewPool(dsn, 1, 1));
  Result<int64_t> version = db->Get<int64_t>(ctx, "PRAGMA user_version");
  db->Close().Ignore();
  return version;
}

}  // namespace pluvo::repository
