// The data layer's errors. A database engine's failure carries a DriverError payload
// with the engine's own classification: SQLite's extended result code, PostgreSQL's
// SQLSTATE. Callers classify through SQLiteCode and SQLState, which look through wraps.
//
//   pluvo::Error err = db->Exec(ctx, "INSERT ...", id).error();
//   if (sqldb::SQLiteCode(err) == SQLITE_CONSTRAINT_UNIQUE) { ... }
//   if (sqldb::SQLState(err) == "40001") { ... }   // serialization failure
//   if (pluvo::Is(err, sqldb::ErrRecordNotFound())) { ... }
#pragma once

#include <optional>
#include <string>

#include "packages/base/error.h"
#include "packages/sqldb/engine.h"

namespace pluvo::sqldb {

// What the engine reported; attached to the Error the layer returns.
struct DriverError {
  Engine engine = Engine::kSQLite;
  int sqlite_code = 0;   // extended result code (SQLite)
  std::string sqlstate;  // five-character code (PostgreSQL)
  std::string message;   // the engine's own text
  // Of a connection that could not be made (PostgreSQL): whom it logged in as, where, and
  // to which database, as libpq settled them from the parameters and the environment.
  std::string user;
  std::string server;  // host:port, or the socket directory and port
  std::string database;
};

// An Error whose text is the engine's message, carrying the DriverError.
Error NewDriverError(DriverError info);

// The first DriverError in err's chain, or nullptr.
const DriverError* FindDriverError(const Error& err);
// The extended SQLite result code of the first SQLite failure in the chain, or 0.
int SQLiteCode(const Error& err);
// The first SQLSTATE code found in the chain, or the empty text.
std::string SQLState(const Error& err);

// Whether err is PostgreSQL's server out of reach rather than refusing what was asked: a
// connection that could not be made or broke (libpq's own errors, which carry no
// SQLSTATE), a connection exception (class 08), a server shutting down, crashed or still
// starting (57P01-57P03), or one with no connection slot left (53300).
bool IsConnectionFailure(const Error& err);

// Whether err says the storage under the data is full: the file system (ENOSPC, EDQUOT),
// SQLite's "database or disk is full" (SQLITE_FULL) or PostgreSQL's disk_full (53100).
bool IsStorageFull(const Error& err);

// A single-row read that found no row ("record not found").
const Error& ErrRecordNotFound();
// A transaction used after it was committed or rolled back.
const Error& ErrTxDone();
// The handle was closed.
const Error& ErrClosed();

}  // namespace pluvo::sqldb
