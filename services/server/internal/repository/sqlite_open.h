// Opening SQLite database files. An open creates the file's directory (0700), refuses a
// file whose schema version this build cannot use, switches the file to WAL and makes the
// file and its -wal and -shm companions 0600. Connections are pooled: at most 8 open and 4
// idle for a file, a single one for an in-memory database.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, repository::OpenSQLite(ctx, path));
//   PLUVO_ASSIGN_OR_RETURN(int64_t version, repository::ReadVersion(ctx, path));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"

namespace pluvo::repository {

inline constexpr int kSQLiteFileMaxOpenConns = 8;
inline constexpr int kSQLiteFileMaxIdleConns = 4;

// The ordinary open: only the current version (versions.h), or a new empty file (version 0,
// no tables).
Result<std::shared_ptr<sqldb::DB>> OpenSQLite(const Context& ctx, std::string_view connection);

// The ordinary open of a file through a pool an open with allow_migration_source made on
// it (see internal::OpenSQLite): the same checks and settings, on the connections that
// have already read the file's schema. The pool is closed when they fail.
Result<std::shared_ptr<sqldb::DB>> AdoptSQLite(const Context& ctx, std::shared_ptr<sqldb::DB> db,
                                               std::string_view connection);

// The schema version of a file (0 when there is no file), read without writing: the file
// is opened read-only and nothing is created.
Result<int64_t> ReadVersion(const Context& ctx, std::string_view connection);

namespace internal {
// The shared open. The migration machinery sets allow_migration_source to open a file of a
// migration source version as well, whose journal mode is then left as it is.
Result<std::shared_ptr<sqldb::DB>> OpenSQLite(const Context& ctx, std::string_view connection,
                                              bool allow_migration_source);
}  // namespace internal

}  // namespace pluvo::repository
