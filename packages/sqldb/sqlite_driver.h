// The SQLite back end of the data layer. The connection string is a file name or a
// "file:" URI. Two URI parameters are read by the layer, not by SQLite:
//   _pragma=name(value)   a pragma run on every new connection, in the order given
//   _busy_timeout=ms      how long a statement waits for a lock another connection holds
// (a busy_timeout pragma sets the same). The wait honours the caller's Context, and
// writers of one pool queue for the write lock in arrival order.
//
//   PLUVO_ASSIGN_OR_RETURN(auto driver, sqldb::NewSQLiteDriver(
//       "file:///d/app.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29"));
//   std::shared_ptr<sqldb::DB> db = sqldb::DB::Open(std::move(driver), {.max_open = 8});
#pragma once

#include <memory>
#include <string>

#include "packages/base/result.h"
#include "packages/sqldb/driver.h"

namespace pluvo::sqldb {

// Fails when a _pragma or _busy_timeout parameter is malformed.
Result<std::unique_ptr<Driver>> NewSQLiteDriver(std::string connection_string);

}  // namespace pluvo::sqldb
