// The error classes repositories test, the error of a SQLite file whose schema version
// this build cannot use, of one that exists but is empty, and of a database a start could
// not open at all.
//
//   if (repository::IsRecordNotFound(err)) return ErrProjectNotFound;
//   if (repository::IsRetryableTransactionError(err)) { /* try the whole unit again */ }
//   std::string shown = repository::PublicMessage(err);  // the user-facing text, if any
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/error.h"

namespace pluvo::repository {

// Raised by the version gate of an ordinary open; the file is left untouched.
struct UnsupportedDatabaseVersionError {
  int64_t version = 0;  // the version read from the file

  std::string Message() const;
  // The text shown to users (the health answer while the application is not ready).
  std::string PublicMessage() const;
};

Error NewUnsupportedDatabaseVersionError(int64_t version);

// A database file that exists but holds no byte, which a full disk or a broken copy leaves:
// a file this system made always holds its schema, so it is damage, not a first start. It is
// refused and left as it is.
struct EmptyDatabaseFileError {
  std::string path;

  std::string Message() const;
  std::string PublicMessage() const;
};

Error NewEmptyDatabaseFileError(std::string path);

// The start could not open its database files for cause (damaged, empty, of another version,
// an upgrade that cannot go on...): cause's own text, whose public text names it unless a
// more precise one is found in it first.
Error NewDatabaseRefusedError(const Error& cause);

// The database being out of reach for the cause given: domain::ErrDatabaseUnavailable
// wrapped around it, whose text PublicMessage gives for it.
Error NewDatabaseUnavailableError(const Error& cause);
// Whether err is the database being out of reach: marked so, or a connection failure of
// the data layer anywhere in its chain.
bool IsDatabaseUnavailable(const Error& err);

// The user-facing text of the first error in err's chain that offers one, else empty.
std::string PublicMessage(const Error& err);

// A PostgreSQL serialization failure (40001) or deadlock (40P01), judged by the first
// SQLSTATE in the chain; failing that, a SQLite busy error.
bool IsRetryableTransactionError(const Error& err);
// A SQLite busy or locked error, recognised by its text (any letter case).
bool IsSQLiteBusyError(const Error& err);
// A single-row read that found no row, through any number of wraps.
bool IsRecordNotFound(const Error& err);

}  // namespace pluvo::repository
