// DB: a pool of connections to one database and the Handle repositories use outside a
// transaction. Connections are opened on demand up to max_open and kept up to max_idle;
// a caller that finds every connection busy waits until one comes back or its Context
// ends. A connection whose transaction could not be rolled back is closed, not reused.
//
//   PLUVO_ASSIGN_OR_RETURN(auto driver, sqldb::NewSQLiteDriver(uri));
//   std::shared_ptr<sqldb::DB> db =
//       sqldb::DB::Open(std::move(driver), {.max_open = 8, .max_idle = 4});
//   PLUVO_ASSIGN_OR_RETURN(int64_t n, db->Get<int64_t>(ctx, "SELECT COUNT(*) FROM projects"));
//   PLUVO_TRY(db->Close());
#pragma once

#include <functional>
#include <memory>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/driver.h"
#include "packages/sqldb/handle.h"

namespace pluvo::sqldb {

class Batch;

struct Options {
  int max_open = 0;  // 0 means no limit
  int max_idle = 2;
  // The most connections read-only transactions hold at once (0: up to max_open), so
  // that a crowd of readers leaves connections for writers and single statements.
  int max_read_only = 0;
  Clock::duration max_lifetime{0};  // 0 means connections are reused for ever
  // Applied to every argument (and to each item of a list) before it is bound: where an
  // engine wants a value in a form of its own, such as times as fixed-width text.
  std::function<Error(Value& arg)> convert_arg;
  // The time Now() reports; the system clock when empty.
  std::function<Time()> clock;
};

struct PoolStats {
  int max_open = 0;
  int max_idle = 0;
  int open = 0;  // connections open, idle or in use
  int idle = 0;
  int in_use = 0;
  int waiting = 0;  // callers waiting for a connection
};

class DB final : public Handle {
 public:
  // Opens no connection yet: the first call does.
  static std::shared_ptr<DB> Open(std::unique_ptr<Driver> driver, Options options = {});
  ~DB() override;

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const Dialect& dialect() const override;
  bool InTransaction() const override { return false; }
  Time Now() const override;

  Result<ExecResult> ExecValues(const Context& ctx, std::string_view sql,
                                std::span<Value> args) override;
  Error QueryValues(const Context& ctx, std::string_view sql, std::span<Value> args,
                    const RowHandler& fn) override;
  Error Transaction(const Context& ctx, const TxFunc& fn, const TxOptions& options) override;
  using Handle::Transaction;
  Result<DataMark> ReadMark(const Context& ctx) override;

  // Pool limits; an idle limit above the open limit is lowered to it.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(Clock::duration d);
  PoolStats Stats() const;

  // Takes a connection and checks that it answers.
  Error Ping(const Context& ctx);
  // Closes the idle connections now, for a caller that knows they all broke (the server
  // went away and came back): the next callers open fresh ones instead of each finding a
  // dead one.
  void CloseIdle();
  // Closes idle connections now and the others as they come back; later calls fail with
  // ErrClosed(). Repeated calls return the first result.
  Error Close();

  struct Pool;

 private:
  friend Error RunBatch(const Context& ctx, Handle& tx, Batch& batch);
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace pluvo::sqldb
