// Handle: what repositories run statements on, either the pooled database (DB) or an
// open transaction. Every call takes the caller's Context and gives up when it ends.
// Parameters are always bound, never spliced into the text.
//
//   PLUVO_TRY(db.Exec(ctx, "UPDATE projects SET name = ? WHERE id = ?", name, id).error());
//   PLUVO_ASSIGN_OR_RETURN(ProjectRow row, db.Get<ProjectRow>(ctx, kSelectProject, id));
//   PLUVO_TRY(db.Transaction(ctx, [&](sqldb::Handle& tx) -> pluvo::Error {
//     PLUVO_TRY(tx.Exec(ctx, "DELETE FROM documents WHERE project_id = ?", id).error());
//     return tx.Exec(ctx, "DELETE FROM projects WHERE id = ?", id).error();
//   }));
//
// Inside a transaction, Transaction runs the function in a savepoint: its failure undoes
// only what it did, and the enclosing transaction goes on.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/dialect.h"
#include "packages/sqldb/driver.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/row.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

class Handle;

// The body of a transaction; a non-empty Error rolls it back.
using TxFunc = std::function<Error(Handle& tx)>;

class Handle {
 public:
  virtual ~Handle() = default;

  virtual const Dialect& dialect() const = 0;
  // True for a transaction handle.
  virtual bool InTransaction() const = 0;
  // The current time as the database layer stores it (UTC).
  virtual Time Now() const = 0;

  // The calls every helper below ends in. The arguments may be rewritten in place (for
  // example converted for the engine).
  virtual Result<ExecResult> ExecValues(const Context& ctx, std::string_view sql,
                                        std::span<Value> args) = 0;
  virtual Error QueryValues(const Context& ctx, std::string_view sql, std::span<Value> args,
                            const RowHandler& fn) = 0;
  // Runs fn in a transaction (a savepoint when this handle is one): commits when fn
  // succeeds, rolls back when it fails or throws. fn's error is returned unchanged.
  virtual Error Transaction(const Context& ctx, const TxFunc& fn, const TxOptions& options) = 0;
  Error Transaction(const Context& ctx, const TxFunc& fn) { return Transaction(ctx, fn, {}); }
  // The mark of the database as a read beginning now sees it (data_mark.h); empty inside a
  // transaction and on an engine without marks.
  virtual Result<DataMark> ReadMark(const Context&) { return DataMark(); }

  // Arguments built at run time.
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, Args args) {
    return ExecValues(ctx, sql, args);
  }
  Error QueryArgs(const Context& ctx, std::string_view sql, Args args, const RowHandler& fn) {
    return QueryValues(ctx, sql, args, fn);
  }

  template <typename... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, A&&... args) {
    if constexpr (sizeof...(A) == 0) {
      return ExecValues(ctx, sql, {});
    } else {
      // On the stack: a statement call allocates nothing for its arguments.
      Value values[] = {ToValue(std::forward<A>(args))...};
      return ExecValues(ctx, sql, values);
    }
  }

  // Calls fn for every row.
  template <typename... A>
  Error ForEach(const Context& ctx, std::string_view sql, const RowHandler& fn, A&&... args) {
    return Query(ctx, sql, fn, std::forward<A>(args)...);
  }

  // Every row scanned into T (a struct with SqlColumns() or a single-column value).
  template <typename T, typename... A>
  Result<std::vector<T>> Select(const Context& ctx, std::string_view sql, A&&... args) {
    std::vector<T> out;
    RowScanner<T> scanner;
    Error err = Query(
        ctx, sql,
        [&](const Row& row) {
          T item{};
          if (Error e = scanner.Scan(row, &item)) return e;
          out.push_back(std::move(item));
          return Error();
        },
        std::forward<A>(args)...);
    if (err) return err;
    return out;
  }

  // The first row scanned into T; ErrRecordNotFound() when there is none.
  template <typename T, typename... A>
  Result<T> Get(const Context& ctx, std::string_view sql, A&&... args) {
    T item{};
    bool found = false;
    RowScanner<T> scanner;
    Error err = Query(
        ctx, sql,
        [&](const Row& row) {
          if (Error e = scanner.Scan(row, &item)) return e;
          found = true;
          return StopRows();
        },
        std::forward<A>(args)...);
    if (err && !Is(err, StopRows())) return err;
    if (!found) return ErrRecordNotFound();
    return item;
  }

  // Returned by a RowHandler to end a query early without an error.
  static const Error& StopRows();

 private:
  template <typename... A>
  Error Query(const Context& ctx, std::string_view sql, const RowHandler& fn, A&&... args) {
    if constexpr (sizeof...(A) == 0) {
      return QueryValues(ctx, sql, {}, fn);
    } else {
      Value values[] = {ToValue(std::forward<A>(args))...};
      return QueryValues(ctx, sql, values, fn);
    }
  }
};

}  // namespace pluvo::sqldb
