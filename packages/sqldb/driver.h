// Driver and Conn: what an engine offers the pool. A Driver opens connections to one
// database; a Conn runs statements for one caller at a time. DB (db.h) pools them and is
// what the rest of the system uses; only engine back ends implement these.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Driver> driver, sqldb::NewSQLiteDriver(uri));
//   auto db = sqldb::DB::Open(std::move(driver), {.max_open = 8, .max_idle = 4});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/data_mark.h"
#include "packages/sqldb/dialect.h"
#include "packages/sqldb/row.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;  // SQLite's rowid of the last insert
};

// Called for each row; a non-empty Error stops the query and is returned.
using RowHandler = std::function<Error(const Row& row)>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Statements with "?" placeholders already rewritten for the dialect and list
  // arguments already flattened. A statement text without arguments may hold several
  // statements for Exec.
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                                  std::span<const Value> args) = 0;
  virtual Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                      const RowHandler& fn) = 0;

  virtual Error Begin(const Context& ctx, const TxOptions& options) = 0;
  virtual Error Commit(const Context& ctx) = 0;
  // Never cancelled: a transaction must always be able to end.
  virtual Error Rollback() = 0;
  // Whether a transaction is open on the connection (also one the engine ended itself).
  virtual bool InTransaction() const = 0;

  // The mark of what the connection saw when its last transaction began or committed
  // (data_mark.h); empty for an engine without marks.
  virtual DataMark Mark() const { return DataMark(); }
  // Starts a read of the database, which sees every commit made before it, and gives the
  // mark then.
  virtual Result<DataMark> ReadMark(const Context&) { return DataMark(); }
  // For an engine that learns it only as the transaction commits: right after a commit, the
  // mark the database had just before that transaction, when nothing but it changed the
  // database between then and its commit; empty otherwise.
  virtual DataMark CommitBase() const { return DataMark(); }

  // Usable for another caller: false after a failed rollback or a broken link.
  virtual bool Valid() const = 0;
  virtual void MarkInvalid() = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual const Dialect& dialect() const = 0;
  // Fails with the context's error when it ends before or while connecting.
  virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx) = 0;
  // Ends the driver's own background work; DB::Close calls it once, before it closes the
  // idle connections. Connections still in use keep working.
  virtual void Close() {}
  // Whether its connections give marks (data_mark.h): without them a mark is known to be
  // empty before any connection is taken.
  virtual bool GivesMarks() const { return false; }
};

}  // namespace pluvo::sqldb
