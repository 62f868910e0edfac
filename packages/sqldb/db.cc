#include "packages/sqldb/db.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/blocking_wait.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/lost_race.h"
#include "packages/sqldb/pipelined_writes.h"
#include "packages/sqldb/placeholders.h"

namespace pluvo::sqldb {

const Error& Handle::StopRows() {
  static const Error err = Sentinel("sqldb: stop rows");
  return err;
}

struct PreparedStatement;

// How long a caller waits for a connection as one in line behind callers that work on theirs;
// a query takes far less even under load.
constexpr auto kInLineWait = std::chrono::milliseconds(250);

struct PooledConn {
  std::unique_ptr<Conn> conn;
  Clock::time_point created;
};

struct DB::Pool : std::enable_shared_from_this<DB::Pool> {
  std::unique_ptr<Driver> driver;
  Options options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<PooledConn> idle;
  int open = 0;
  int waiting = 0;           // callers waiting in Acquire for a connection
  int read_only_in_use = 0;  // connections lent to read-only transactions
  bool closed = false;
  std::mutex close_mu;  // one Close at a time, so every caller sees the first result
  bool close_done = false;
  Error close_result;

  Time Now() const { return options.clock ? options.clock() : Time::Now(); }

  bool Expired(const PooledConn& c, Clock::time_point now) const {
    return options.max_lifetime > Clock::duration::zero() &&
           now - c.created >= options.max_lifetime;
  }

  // Read-only transactions past the pool's read-only limit wait even with a connection
  // free: the rest are kept for writers and single statements.
  bool ReadOnlyFull(bool read_only) const {
    return read_only && options.max_read_only > 0 && read_only_in_use >= options.max_read_only;
  }

  Result<PooledConn> Acquire(const Context& ctx, bool read_only = false) {
    CancelRegistration reg;
    OnExit stop_on_exit([&reg] { reg.Stop(); });
    std::unique_lock lock(mu);
    bool registered = false;
    std::optional<Clock::time_point> in_line_until;
    std::vector<PooledConn> stale;
    auto close_stale = [&] {
      for (PooledConn& c : stale) c.conn->Close().Ignore();
      stale.clear();
    };
    while (true) {
      if (closed) return ErrClosed();
      if (ctx.Done()) return ctx.Err();
      Clock::time_point now = Clock::now();
      const bool may_take = !ReadOnlyFull(read_only);
      while (may_take && !idle.empty()) {
        PooledConn c = std::move(idle.back());
        idle.pop_back();
        if (Expired(c, now) || !c.conn->Valid()) {
          --open;
          stale.push_back(std::move(c));
          continue;
        }
        if (read_only) ++read_only_in_use;
        lock.unlock();
        close_stale();
        return c;
      }
      if (may_take && (options.max_open <= 0 || open < options.max_open)) {
        ++open;
        if (read_only) ++read_only_in_use;
        lock.unlock();
        close_stale();
        Result<std::unique_ptr<Conn>> conn = driver->Connect(ctx);
        if (!conn.ok()) {
          {
            std::lock_guard relock(mu);
            --open;
            if (read_only) --read_only_in_use;
          }
          Wake();
          return conn.error();
        }
        return PooledConn{std::move(*conn), Clock::now()};
      }
      if (!registered) {
        // Wakes this wait when the context ends; the pool outlives a late callback.
        std::shared_ptr<Pool> self = shared_from_this();
        lock.unlock();
        reg = ctx.AfterCancel([self] {
          std::lock_guard inner(self->mu);
          self->cv.notify_all();
        });
        registered = true;
        lock.lock();
        continue;
      }
      ++waiting;
      if (!in_line_until) in_line_until = Clock::now() + kInLineWait;
      if (Clock::now() < *in_line_until) {
        // Every connection is out with a caller that works on it: this caller waits in line.
        QueueWait in_line;
        cv.wait_until(lock, *in_line_until);
      } else {
        // So long a wait means the holders are stuck themselves (a server that stopped
        // answering): the wait is a blocked one, so that other requests get threads.
        cv.wait(lock);
      }
      --waiting;
    }
  }

  // With a read-only limit the first waiter may be one that must go on waiting, so all
  // look again.
  void Wake() {
    if (options.max_read_only > 0) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }

  void Release(PooledConn c, bool read_only = false) {
    std::unique_lock lock(mu);
    if (read_only) --read_only_in_use;
    // A connection someone waits for is kept for them whatever the idle limit: closing it
    // would only make the waiter open a new one.
    const int held = static_cast<int>(idle.size());
    bool keep = !closed && c.conn->Valid() && !Expired(c, Clock::now()) &&
                (held < options.max_idle || held < waiting);
    if (keep) {
      idle.push_back(std::move(c));
      lock.unlock();
      Wake();
      return;
    }
    --open;
    lock.unlock();
    Wake();
    c.conn->Close().Ignore();
  }

  // Arguments converted for the engine and the statement text for its dialect.
  Error Prepare(std::string_view sql, std::span<Value> args, PreparedStatement* out) const;
};

// A statement ready for a connection: the text and the arguments it binds.
struct PreparedStatement {
  std::string_view sql;
  std::span<const Value> args;
  std::string rewritten;  // storage when the text was rewritten
  Args flat;              // storage when list arguments were flattened
};

Error DB::Pool::Prepare(std::string_view sql, std::span<Value> args, PreparedStatement* out) const {
  if (options.convert_arg) {
    for (Value& v : args) {
      if (v.type() == Value::Type::kList) {
        for (Value& item : v.mutable_list()) PLUVO_TRY(options.convert_arg(item));
      } else {
        PLUVO_TRY(options.convert_arg(v));
      }
    }
  }
  if (!NeedsRewrite(driver->dialect(), args)) {
    out->sql = sql;
    out->args = args;
    return Error();
  }
  PLUVO_TRY(RewritePlaceholders(driver->dialect(), sql, args, &out->rewritten, &out->flat));
  out->sql = out->rewritten;
  out->args = out->flat;
  return Error();
}

namespace {

// A pooled connection lent for one call or one transaction.
class Lease {
 public:
  Lease(std::shared_ptr<DB::Pool> pool, PooledConn conn, bool read_only = false)
      : pool_(std::move(pool)), conn_(std::move(conn)), read_only_(read_only) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_.conn) pool_->Release(std::move(conn_), read_only_);
  }
  Conn& conn() { return *conn_.conn; }

 private:
  std::shared_ptr<DB::Pool> pool_;
  PooledConn conn_;
  bool read_only_;
};

Error SwallowStop(Error err) {
  if (err && Is(err, Handle::StopRows())) return Error();
  return err;
}

class TxHandle final : public Handle {
 public:
  TxHandle(std::shared_ptr<DB::Pool> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}

  const Dialect& dialect() const override { return pool_->driver->dialect(); }
  bool InTransaction() const override { return true; }
  Time Now() const override { return pool_->Now(); }

  Result<ExecResult> ExecValues(const Context& ctx, std::string_view sql,
                                std::span<Value> args) override {
    if (done_) return ErrTxDone();
    PreparedStatement stmt;
    PLUVO_TRY(pool_->Prepare(sql, args, &stmt));
    PLUVO_TRY(SendAtCommit(ctx));
    return conn_->Exec(ctx, stmt.sql, stmt.args);
  }

  Error QueryValues(const Context& ctx, std::string_view sql, std::span<Value> args,
                    const RowHandler& fn) override {
    if (done_) return ErrTxDone();
    PreparedStatement stmt;
    PLUVO_TRY(pool_->Prepare(sql, args, &stmt));
    PLUVO_TRY(SendAtCommit(ctx));
    return SwallowStop(conn_->Query(ctx, stmt.sql, stmt.args, fn));
  }

  // A nested transaction is a savepoint of this one; it commits nothing, so it has no marks.
  Error Transaction(const Context& ctx, const TxFunc& fn, const TxOptions& options) override {
    if (options.marks) *options.marks = TxMarks();
    if (done_) return ErrTxDone();
    PLUVO_TRY(SendAtCommit(ctx));
    const Dialect& d = dialect();
    std::string name = "pluvo_sp_" + std::to_string(++depth_);
    OnExit depth_guard([this] { --depth_; });
    PLUVO_TRY(conn_->Exec(ctx, d.SavepointStatement(name), {}).error());
    // Undoes the savepoint when fn fails or throws; statements here must run even after
    // the caller's context has ended.
    struct Undo {
      TxHandle* tx;
      const std::string* name;
      bool armed = true;
      ~Undo() {
        if (!armed) return;
        Context background;
        const Dialect& d = tx->dialect();
        tx->conn_->Exec(background, d.RollbackToStatement(*name), {}).error().Ignore();
        tx->conn_->Exec(background, d.ReleaseStatement(*name), {}).error().Ignore();
      }
    } undo{this, &name};
    Error err = fn(*this);
    // Writes held for the commit belong to the savepoint: they go before its release, or
    // with its undoing.
    if (!err) err = SendAtCommit(ctx);
    if (err) {
      at_commit_.clear();
      return err;
    }
    undo.armed = false;
    Result<ExecResult> released = conn_->Exec(ctx, d.ReleaseStatement(name), {});
    if (!released.ok()) {
      undo.armed = true;
      return released.error();
    }
    return Error();
  }

  void Finish() { done_ = true; }
  bool done() const { return done_; }
  Conn* conn() const { return conn_; }
  const std::shared_ptr<DB::Pool>& pool() const { return pool_; }

  // The writes that go with the commit, in their order; only a pipelining connection
  // gets any.
  void HoldForCommit(std::vector<PipelinedStatement> batch) {
    for (PipelinedStatement& stmt : batch) at_commit_.push_back(std::move(stmt));
  }
  std::vector<PipelinedStatement> TakeAtCommit() {
    std::vector<PipelinedStatement> out;
    out.swap(at_commit_);
    return out;
  }

  // Sends the writes held for the commit before anything else runs on the transaction.
  Error SendAtCommit(const Context& ctx) {
    if (at_commit_.empty()) return Error();
    std::vector<PipelinedStatement> batch = TakeAtCommit();
    return dynamic_cast<PipelinedConn&>(*conn_).ExecPipelined(ctx, batch);
  }

 private:
  std::shared_ptr<DB::Pool> pool_;
  Conn* conn_;
  bool done_ = false;
  int depth_ = 0;
  std::vector<PipelinedStatement> at_commit_;
};

// A transaction handle that holds its Exec statements back until a query, a savepoint or
// the end of the caller's function needs them sent.
class PipelinedWritesHandle final : public Handle {
 public:
  // Writes the transaction holds for its commit go first.
  PipelinedWritesHandle(TxHandle& tx, PipelinedConn& conn)
      : tx_(tx), conn_(conn), held_(tx.TakeAtCommit()) {}

  const Dialect& dialect() const override { return tx_.dialect(); }
  bool InTransaction() const override { return true; }
  Time Now() const override { return tx_.Now(); }

  Result<ExecResult> ExecValues(const Context&, std::string_view sql,
                                std::span<Value> args) override {
    if (tx_.done()) return ErrTxDone();
    if (failed_) return ExecResult{};  // the statements after a failure do not run
    PreparedStatement stmt;
    if (Error err = tx_.pool()->Prepare(sql, args, &stmt)) {
      failed_ = std::move(err);
      return ExecResult{};
    }
    held_.push_back(
        PipelinedStatement{std::string(stmt.sql), Args(stmt.args.begin(), stmt.args.end())});
    return ExecResult{};
  }

  Error QueryValues(const Context& ctx, std::string_view sql, std::span<Value> args,
                    const RowHandler& fn) override {
    PLUVO_TRY(Send(ctx));
    return tx_.QueryValues(ctx, sql, args, fn);
  }

  Error Transaction(const Context& ctx, const TxFunc& fn, const TxOptions& options) override {
    PLUVO_TRY(Send(ctx));
    return tx_.Transaction(ctx, fn, options);
  }

  // Sends what is held; after a failure only that failure is answered.
  Error Send(const Context& ctx) {
    if (!failed_ && !held_.empty()) failed_ = conn_.ExecPipelined(ctx, held_);
    held_.clear();
    return failed_;
  }

  // Leaves what is held to go with the transaction's commit; after a failure only that
  // failure is answered.
  Error HoldForCommit() {
    if (!failed_) tx_.HoldForCommit(std::move(held_));
    held_.clear();
    return failed_;
  }

 private:
  TxHandle& tx_;
  PipelinedConn& conn_;
  std::vector<PipelinedStatement> held_;
  Error failed_;
};

// The transaction handle of tx with its connection, when it is one of this package's on a
// connection that pipelines; nulls otherwise.
std::pair<TxHandle*, PipelinedConn*> PipelinedTransaction(Handle& tx) {
  auto* inner = dynamic_cast<TxHandle*>(&tx);
  auto* conn = inner == nullptr ? nullptr : dynamic_cast<PipelinedConn*>(inner->conn());
  return {conn == nullptr ? nullptr : inner, conn};
}

}  // namespace

Error WithPipelinedWrites(const Context& ctx, Handle& tx, const std::function<Error(Handle&)>& fn) {
  auto [inner, conn] = PipelinedTransaction(tx);
  if (conn == nullptr) return fn(tx);
  PipelinedWritesHandle writes(*inner, *conn);
  Error err = fn(writes);
  // A statement that failed before fn's own error is the cause: fn went on past it.
  Error sent = writes.Send(ctx);
  return sent ? sent : err;
}

Error WithWritesAtCommit(const Context& ctx, Handle& tx, const std::function<Error(Handle&)>& fn) {
  auto [inner, conn] = PipelinedTransaction(tx);
  if (conn == nullptr) return fn(tx);
  PipelinedWritesHandle writes(*inner, *conn);
  Error err = fn(writes);
  if (!err) return writes.HoldForCommit();
  Error sent = writes.Send(ctx);
  return sent ? sent : err;
}

Error RunBatch(const Context& ctx, Handle& tx, Batch& batch) {
  batch.ran_ = 0;
  auto [inner, conn] = PipelinedTransaction(tx);
  // On the database itself the statements share one connection, and one round trip where
  // it pipelines.
  std::optional<Lease> lease;
  auto* db = inner == nullptr ? dynamic_cast<DB*>(&tx) : nullptr;
  // A lone statement goes on the database's own path, unless it asks for rows in a form
  // only a pipelining connection is told of.
  const bool binary = std::any_of(batch.statements_.begin(), batch.statements_.end(),
                                  [](const Batch::Statement& s) { return s.binary_rows; });
  if (db != nullptr && (batch.statements_.size() > 1 || binary)) {
    PLUVO_ASSIGN_OR_RETURN(PooledConn c, db->pool_->Acquire(ctx));
    lease.emplace(db->pool_, std::move(c));
    conn = dynamic_cast<PipelinedConn*>(&lease->conn());
  }
  if (conn == nullptr) {
    // One by one, on the connection the batch took when it took one.
    for (Batch::Statement& stmt : batch.statements_) {
      if (lease) {
        PreparedStatement prepared;
        PLUVO_TRY(db->pool_->Prepare(stmt.sql, stmt.args, &prepared));
        if (stmt.rows) {
          PLUVO_TRY(SwallowStop(lease->conn().Query(ctx, prepared.sql, prepared.args, stmt.rows)));
        } else {
          PLUVO_ASSIGN_OR_RETURN(ExecResult result,
                                 lease->conn().Exec(ctx, prepared.sql, prepared.args));
          if (stmt.result != nullptr) *stmt.result = result;
        }
      } else if (stmt.rows) {
        PLUVO_TRY(tx.QueryValues(ctx, stmt.sql, stmt.args, stmt.rows));
      } else {
        PLUVO_ASSIGN_OR_RETURN(ExecResult result, tx.ExecValues(ctx, stmt.sql, stmt.args));
        if (stmt.result != nullptr) *stmt.result = result;
      }
      ++batch.ran_;
    }
    return Error();
  }
  if (inner != nullptr && inner->done()) return ErrTxDone();
  const DB::Pool& pool = inner != nullptr ? *inner->pool() : *db->pool_;
  std::vector<PipelinedStatement> sent;
  sent.reserve(batch.statements_.size());
  Error refused;  // a statement that cannot be prepared ends the batch there
  for (Batch::Statement& stmt : batch.statements_) {
    PreparedStatement prepared;
    if ((refused = pool.Prepare(stmt.sql, stmt.args, &prepared))) break;
    sent.push_back(PipelinedStatement{.sql = std::string(prepared.sql),
                                      .args = Args(prepared.args.begin(), prepared.args.end()),
                                      .rows = stmt.rows ? &stmt.rows : nullptr,
                                      .result = stmt.result,
                                      .binary_rows = stmt.binary_rows});
  }
  if (inner != nullptr) PLUVO_TRY(inner->SendAtCommit(ctx));
  PLUVO_TRY(conn->ExecPipelined(ctx, sent, &batch.ran_));
  return refused;
}

namespace {

// A statement that can only read: a SELECT (a WITH may hold a write).
bool ReadsOnly(std::string_view sql) {
  size_t at = 0;
  while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - at <= kSelect.size()) return false;
  for (size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(sql[at + i])) != kSelect[i]) return false;
  }
  return !std::isalnum(static_cast<unsigned char>(sql[at + kSelect.size()])) &&
         sql[at + kSelect.size()] != '_';
}

}  // namespace

std::shared_ptr<DB> DB::Open(std::unique_ptr<Driver> driver, Options options) {
  auto pool = std::make_shared<Pool>();
  pool->driver = std::move(driver);
  if (options.max_open > 0 && options.max_idle > options.max_open) {
    options.max_idle = options.max_open;
  }
  pool->options = std::move(options);
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { Close().Ignore(); }

const Dialect& DB::dialect() const { return pool_->driver->dialect(); }

Time DB::Now() const { return pool_->Now(); }

Result<ExecResult> DB::ExecValues(const Context& ctx, std::string_view sql, std::span<Value> args) {
  PreparedStatement stmt;
  PLUVO_TRY(pool_->Prepare(sql, args, &stmt));
  auto once = [&]() -> Result<ExecResult> {
    PLUVO_ASSIGN_OR_RETURN(PooledConn c, pool_->Acquire(ctx));
    Lease lease(pool_, std::move(c));
    return lease.conn().Exec(ctx, stmt.sql, stmt.args);
  };
  if (dialect().engine() != Engine::kPostgres) return once();
  // On its own a statement is a serializable transaction of its own, which may lose a race
  // and then left nothing: it runs again.
  Result<ExecResult> result = ExecResult{};
  Error err = RetryLostRaces(ctx, [&] {
    result = once();
    return result.ok() ? Error() : result.error();
  });
  if (err && result.ok()) return err;  // the context ended between attempts
  return result;
}

Error DB::QueryValues(const Context& ctx, std::string_view sql, std::span<Value> args,
                      const RowHandler& fn) {
  PreparedStatement stmt;
  PLUVO_TRY(pool_->Prepare(sql, args, &stmt));
  bool delivered = false;
  const RowHandler counted = [&](const Row& row) {
    delivered = true;
    return fn(row);
  };
  const bool postgres = dialect().engine() == Engine::kPostgres;
  // On PostgreSQL a read on its own reads one snapshot, as it would in a transaction of its
  // own at the serializable default, but without taking part in the serializable checks: its
  // predicate locks would make the writers whose rows it read lose their commits, and a
  // single read gains nothing from them.
  const bool snapshot = postgres && ReadsOnly(stmt.sql);
  auto once = [&]() -> Error {
    PLUVO_ASSIGN_OR_RETURN(PooledConn c, pool_->Acquire(ctx));
    Lease lease(pool_, std::move(c));
    Conn& conn = lease.conn();
    if (!snapshot) return SwallowStop(conn.Query(ctx, stmt.sql, stmt.args, counted));
    PLUVO_TRY(conn.Begin(ctx, TxOptions{.isolation = Isolation::kRepeatableRead}));
    struct Abort {
      Conn* conn;
      ~Abort() {
        if (conn->InTransaction()) conn->Rollback().Ignore();
      }
    } abort{&conn};
    PLUVO_TRY(SwallowStop(conn.Query(ctx, stmt.sql, stmt.args, counted)));
    return conn.Commit(ctx);
  };
  if (!postgres) return once();
  // A read on its own that lost a race before the handler had a row left nothing behind and
  // runs again. So does one whose kept statement a schema change made stale, once: the
  // statement is prepared afresh. Rows already handed on cannot be taken back, so a later
  // failure is the caller's.
  bool renewed = false;
  return RetryLostRaces(ctx, once, [&](const Error& err) {
    if (delivered) return false;
    if (IsLostRace(err)) return true;
    const std::string state = SQLState(err);
    if (!snapshot || renewed || (state != "0A000" && state != "26000")) return false;
    renewed = true;
    return true;
  });
}

Result<DataMark> DB::ReadMark(const Context& ctx) {
  // No wait for a pooled connection for a mark the engine never gives.
  if (!pool_->driver->GivesMarks()) return DataMark();
  PLUVO_ASSIGN_OR_RETURN(PooledConn c, pool_->Acquire(ctx));
  Lease lease(pool_, std::move(c));
  return lease.conn().ReadMark(ctx);
}

Error DB::Transaction(const Context& ctx, const TxFunc& fn, const TxOptions& options) {
  if (options.marks) *options.marks = TxMarks();
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(PooledConn c, pool_->Acquire(ctx, options.read_only));
  Lease lease(pool_, std::move(c), options.read_only);
  Conn& conn = lease.conn();
  PLUVO_TRY(conn.Begin(ctx, options));
  // Taken before fn runs: what the transaction found is what it began on.
  const DataMark begin = options.marks ? conn.Mark() : DataMark();
  TxHandle tx(pool_, &conn);
  // Rolls back when fn throws; the lease then returns the connection (or discards it
  // when the rollback failed).
  struct Abort {
    Conn* conn;
    bool armed = true;
    ~Abort() {
      if (armed) conn->Rollback().Ignore();
    }
  } abort{&conn};
  Error err = fn(tx);
  const std::vector<PipelinedStatement> at_commit = tx.TakeAtCommit();
  tx.Finish();
  abort.armed = false;
  if (err) {
    conn.Rollback().Ignore();
    return err;
  }
  if (ctx.Done()) {
    conn.Rollback().Ignore();
    return ctx.Err();
  }
  Error commit_err = at_commit.empty()
                         ? conn.Commit(ctx)
                         : dynamic_cast<PipelinedConn&>(conn).CommitPipelined(at_commit);
  if (!commit_err) {
    if (options.marks) {
      *options.marks =
          TxMarks{.begin = begin.empty() ? conn.CommitBase() : begin, .commit = conn.Mark()};
    }
    return Error();
  }
  // A failed commit leaves the transaction open on SQLite: end it now so the connection
  // never goes back to the pool inside a transaction.
  Error rollback_err;
  if (conn.InTransaction()) {
    rollback_err = conn.Rollback();
    if (rollback_err) conn.MarkInvalid();
  }
  return Join(commit_err, rollback_err);
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(pool_->mu);
  pool_->options.max_open = n;
  if (n > 0 && pool_->options.max_idle > n) pool_->options.max_idle = n;
  pool_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<PooledConn> extra;
  {
    std::lock_guard lock(pool_->mu);
    int max_open = pool_->options.max_open;
    pool_->options.max_idle = max_open > 0 && n > max_open ? max_open : n;
    while (static_cast<int>(pool_->idle.size()) > std::max(pool_->options.max_idle, 0)) {
      extra.push_back(std::move(pool_->idle.front()));
      pool_->idle.pop_front();
      --pool_->open;
    }
  }
  for (PooledConn& c : extra) c.conn->Close().Ignore();
}

void DB::SetConnMaxLifetime(Clock::duration d) {
  std::lock_guard lock(pool_->mu);
  pool_->options.max_lifetime = d;
}

PoolStats DB::Stats() const {
  std::lock_guard lock(pool_->mu);
  PoolStats s;
  s.max_open = pool_->options.max_open;
  s.max_idle = pool_->options.max_idle;
  s.open = pool_->open;
  s.idle = static_cast<int>(pool_->idle.size());
  s.in_use = s.open - s.idle;
  s.waiting = pool_->waiting;
  return s;
}

Error DB::Ping(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(PooledConn c, pool_->Acquire(ctx));
  Lease lease(pool_, std::move(c));
  return lease.conn().Ping(ctx);
}

void DB::CloseIdle() {
  std::deque<PooledConn> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  for (PooledConn& c : idle) c.conn->Close().Ignore();
}

Error DB::Close() {
  std::lock_guard close_lock(pool_->close_mu);
  std::deque<PooledConn> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->close_done) return pool_->close_result;
    pool_->closed = true;
    pool_->close_done = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  pool_->driver->Close();
  std::vector<Error> errs;
  for (PooledConn& c : idle) errs.push_back(c.conn->Close());
  Error result = Join(errs);
  std::lock_guard lock(pool_->mu);
  pool_->close_result = result;
  return result;
}

}  // namespace pluvo::sqldb
