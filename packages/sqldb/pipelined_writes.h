// Row writes of a transaction sent to the engine together: on PostgreSQL the statements go
// as one pipeline, so a run of writes costs one round trip instead of one each; on SQLite,
// where a statement costs no round trip, they run one by one as they come.
//
//   PLUVO_TRY(sqldb::WithPipelinedWrites(ctx, tx, [&](sqldb::Handle& writes) -> Error {
//     PLUVO_TRY(writes.Exec(ctx, "UPDATE t SET a = ? WHERE id = ?", a, id).error());
//     return writes.Exec(ctx, "DELETE FROM u WHERE id = ?", id).error();
//   }));
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

// Runs fn with a handle on the transaction tx whose Exec statements are held back and sent
// together when fn ends, or before a query or a savepoint of fn needs the rows. An Exec
// there answers at once with an empty ExecResult and no error: the first failing
// statement's error is the one WithPipelinedWrites returns, and the statements after it do
// not run, as if fn had stopped at it. So fn must neither read an Exec's result nor act on
// its success. Outside a transaction, or on an engine without pipelines, fn gets tx itself.
[[nodiscard]] Error WithPipelinedWrites(const Context& ctx, Handle& tx,
                                        const std::function<Error(Handle&)>& fn);

// As WithPipelinedWrites, for the last writes of a transaction: the statements fn leaves
// held go with the transaction's COMMIT, so they and the commit cost one round trip. A
// statement that fails there fails the transaction, which then keeps none of its writes:
// its error is what the transaction returns, while this call returns fn's own error (and
// any from statements sent before fn ended). fn's writes are the transaction's last: a
// statement the transaction runs after them sends them first. Outside a transaction, or on
// an engine without pipelines, fn gets tx itself, as with WithPipelinedWrites.
[[nodiscard]] Error WithWritesAtCommit(const Context& ctx, Handle& tx,
                                       const std::function<Error(Handle&)>& fn);

// Statements of a transaction, reads among them, sent to the engine together and answered
// in order once all have run: on PostgreSQL as one pipeline, one round trip for them all;
// elsewhere one by one.
//
//   sqldb::Batch batch;
//   std::vector<Row> rows;
//   sqldb::ExecResult changed;
//   batch.Select(&rows, "SELECT ... WHERE id = ?", id);
//   batch.Exec(&changed, "UPDATE ... WHERE id = ?", id);
//   Error err = sqldb::RunBatch(ctx, tx, batch);
//   // batch.ran() statements answered; the one after them failed with err.
class Batch {
 public:
  // fn gets the statement's rows when the batch runs.
  template <typename... A>
  void Query(RowHandler fn, std::string_view sql, A&&... args) {
    statements_.push_back(
        Statement{std::string(sql), Args{ToValue(std::forward<A>(args))...}, std::move(fn), {}});
  }
  // Query of a statement whose columns are all text, integers, booleans, floats, bytes or
  // times: PostgreSQL then sends the rows in its binary form, where a time is a number
  // rather than text the server formats; Row reads the same values as from text (a time as
  // a time value, where text gives the text it parses).
  template <typename... A>
  void QueryBinary(RowHandler fn, std::string_view sql, A&&... args) {
    Query(std::move(fn), sql, std::forward<A>(args)...);
    statements_.back().binary_rows = true;
  }
  // Every row scanned into *out (a struct with SqlColumns() or a single-column value).
  template <typename T, typename... A>
  void Select(std::vector<T>* out, std::string_view sql, A&&... args) {
    Query(
        [out, scanner = std::make_shared<RowScanner<T>>()](const Row& row) -> Error {
          T item{};
          PLUVO_TRY(scanner->Scan(row, &item));
          out->push_back(std::move(item));
          return Error();
        },
        sql, std::forward<A>(args)...);
  }
  // *out gets what the statement changed.
  template <typename... A>
  void Exec(ExecResult* out, std::string_view sql, A&&... args) {
    statements_.push_back(
        Statement{std::string(sql), Args{ToValue(std::forward<A>(args))...}, nullptr, out});
  }

  // How many statements, from the first, ran without an error.
  size_t ran() const { return ran_; }

 private:
  friend Error RunBatch(const Context& ctx, Handle& tx, Batch& batch);
  struct Statement {
    std::string sql;
    Args args;
    RowHandler rows;     // for a query
    ExecResult* result;  // for any other statement
    bool binary_rows = false;
  };
  std::vector<Statement> statements_;
  size_t ran_ = 0;
};

// Runs the batch on tx, a transaction's own handle, or on the database itself, where the
// statements run on one connection (on PostgreSQL as one implicit transaction, so a
// failing one takes back the writes before it). The first failing statement's error is
// returned and the statements after it do not run; after a row handler's error they may
// have run, so the transaction is then to fail.
[[nodiscard]] Error RunBatch(const Context& ctx, Handle& tx, Batch& batch);

// One statement of a pipeline, its placeholders already rewritten for the dialect; a query
// hands its rows to rows, any other statement what it changed to result (when given).
struct PipelinedStatement {
  std::string sql;
  Args args;
  const RowHandler* rows = nullptr;
  ExecResult* result = nullptr;
  bool binary_rows = false;  // the rows in the engine's binary form (Batch::QueryBinary)
};

// What a connection that can pipeline offers; only the transaction handle calls it, so the
// rest of the system has no use for it.
class PipelinedConn {
 public:
  virtual ~PipelinedConn() = default;
  // Runs the statements in order inside the open transaction, or as one implicit
  // transaction outside one; the first error is returned and the statements after it do
  // not run. *ran, when given, counts those that answered
  // without an error.
  virtual Error ExecPipelined(const Context& ctx, std::span<const PipelinedStatement> batch,
                              size_t* ran = nullptr) = 0;
  // Runs the statements and then commits the open transaction, never cancelled, as a
  // commit is not. When a statement fails, its error is returned with the transaction
  // still open and aborted, for the caller to roll back.
  virtual Error CommitPipelined(std::span<const PipelinedStatement> batch) = 0;
};

}  // namespace pluvo::sqldb
