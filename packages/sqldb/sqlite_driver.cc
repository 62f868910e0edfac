#include "packages/sqldb/sqlite_driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/sqlite_uri.h"
#include "packages/sqldb/time_codec.h"
#include "packages/sqldb/write_gate.h"

namespace pluvo::sqldb {

namespace {

// Statement journals stay in memory whatever their size. A positive threshold is also the
// size of the pieces SQLite copies the journal to its temporary file in once the journal
// outgrows it, and the unix VFS writes at most 128 KiB - 1 bytes per call: a larger piece
// ends in a short write that the library reports as "database or disk is full".
constexpr int kStatementJournalInMemory = -1;

using std::chrono::milliseconds;

// Statements kept prepared per connection; the least recently used one goes first.
constexpr size_t kStatementCacheSize = 64;
// How often (in virtual machine steps) a running statement checks its context.
constexpr int kProgressSteps = 1000;
// Frames in the write-ahead log past which it is copied back into the database file (the
// library's own default), and past which a writer copies it itself because the background
// copy has fallen behind.
constexpr int kCheckpointFrames = 1000;
constexpr int kInlineCheckpointFrames = 4 * kCheckpointFrames;

Error SqliteEngineError(int code, std::string message) {
  return NewDriverError(
      DriverError{.engine = Engine::kSQLite, .sqlite_code = code, .message = std::move(message)});
}

Error BusyError() { return SqliteEngineError(SQLITE_BUSY, "database is locked"); }

// A pragma given in the connection string: "name(value)" or "name=value"; the name and
// the value are restricted to plain words so the text cannot carry another statement.
struct Pragma {
  std::string name;
  std::string value;
};

bool PlainWord(std::string_view s, bool allow_sign) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || (allow_sign && i == 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

Result<Pragma> ParsePragma(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  Pragma p;
  size_t open = t.find_first_of("(=");
  p.name = std::string(t.substr(0, open));
  if (open != std::string_view::npos) {
    std::string_view value = t.substr(open + 1);
    if (t[open] == '(') {
      if (value.empty() || value.back() != ')') return Errorf("sqldb: invalid _pragma %q", text);
      value.remove_suffix(1);
    }
    p.value = std::string(strings::TrimSpace(value));
    if (!PlainWord(p.value, true)) return Errorf("sqldb: invalid _pragma %q", text);
  }
  if (!PlainWord(p.name, false)) return Errorf("sqldb: invalid _pragma %q", text);
  return p;
}

Result<int64_t> ParseMillis(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) {
    return Errorf("sqldb: invalid busy time-out %q", text);
  }
  return v;
}

// Whether the text after a statement holds nothing SQLite would run: blanks, semicolons
// and comments (a block comment may stay open at the end, as SQLite allows).
bool OnlyBlanksOrComments(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

class SQLiteRow final : public Row {
 public:
  explicit SQLiteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const override { return sqlite3_column_count(stmt_); }
  std::string_view ColumnName(int i) const override {
    const char* name = sqlite3_column_name(stmt_, i);
    return name ? std::string_view(name) : std::string_view();
  }
  bool ColumnText(int i, std::string_view* out) const override {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    *out = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    return true;
  }
  Value Column(int i) const override {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return Value::Int(sqlite3_column_int64(stmt_, i));
      case SQLITE_FLOAT:
        return Value::Float(sqlite3_column_double(stmt_, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        return Value::Text(p ? std::string(p, static_cast<size_t>(n)) : std::string());
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        return Value::Blob(p ? Bytes(p, p + n) : Bytes());
      }
      default:
        return Value();
    }
  }

 private:
  sqlite3_stmt* stmt_;
};

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

int RunPragmas(sqlite3* db, const std::vector<Pragma>& pragmas, std::string* failed,
               std::string* text) {
  for (const Pragma& p : pragmas) {
    std::string sql = "PRAGMA " + p.name;
    if (!p.value.empty()) sql += "(" + p.value + ")";
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      *failed = std::move(sql);
      *text = message ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      return rc;
    }
    sqlite3_free(message);
  }
  return SQLITE_OK;
}

// Copies a full write-ahead log back into the database file on a thread of its own, so
// the commit that fills the log does not pay for the copy and its two syncs. Its connection
// is kept while copies follow each other (opening one reads the whole schema, which cost
// more than the copy) and closed once none was asked for a while: between bursts of writes
// it holds nothing that would keep another connection from changing the journal mode or
// locking the file. A copy is passive (it never waits for readers or writers), so the log's
// contents and what a crash keeps are those of the library's own automatic checkpoint.
class Checkpointer {
 public:
  // How long a connection is kept after its last copy.
  static constexpr std::chrono::milliseconds kKeepConnection{1000};

  Checkpointer(std::string uri, std::vector<Pragma> pragmas)
      : uri_(std::move(uri)), pragmas_(std::move(pragmas)) {}
  ~Checkpointer() { Stop(); }

  // Asks for a copy; false once stopped or when its thread cannot start, when the caller
  // copies the log itself.
  bool Request() {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (!thread_.joinable()) {
      Result<std::thread> started = StartThread<std::thread>([this] { Loop(); });
      if (!started.ok()) return false;
      thread_ = std::move(*started);
    }
    requested_ = true;
    cv_.notify_one();
    return true;
  }

  // Returns once no copy is under way, so that one the caller starts copies everything.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return !copying_; });
  }

  // Waits for a copy under way and ends the thread, which closes its connection; later
  // requests are refused.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_one();
    if (thread.joinable()) thread.join();
  }

 private:
  void Loop() {
    sqlite3* db = nullptr;
    std::unique_lock lock(mu_);
    while (true) {
      auto asked = [&] { return requested_ || stopped_; };
      if (db == nullptr) {
        cv_.wait(lock, asked);
      } else if (!cv_.wait_for(lock, kKeepConnection, asked)) {
        lock.unlock();
        sqlite3_close_v2(db);
        db = nullptr;
        lock.lock();
        continue;
      }
      if (stopped_) break;
      requested_ = false;
      copying_ = true;
      lock.unlock();
      CopyOnce(&db);
      lock.lock();
      copying_ = false;
      idle_cv_.notify_all();
    }
    lock.unlock();
    sqlite3_close_v2(db);
  }

  // A failure only leaves the frames in the log: the next full log asks again, and past
  // the inline limit the writers copy it themselves. A connection that failed is not kept.
  void CopyOnce(sqlite3** db) {
    if (*db == nullptr) {
      // A file removed meanwhile is not made anew.
      if (sqlite3_open_v2(uri_.c_str(), db, kOpenFlags & ~SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        return;
      }
      std::string failed;
      std::string text;
      // Reading the header first makes the connection find the log it is to copy.
      if (RunPragmas(*db, pragmas_, &failed, &text) != SQLITE_OK ||
          sqlite3_exec(*db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        return;
      }
    }
    int rc = sqlite3_wal_checkpoint_v2(*db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      sqlite3_close_v2(*db);
      *db = nullptr;
    }
  }

  const std::string uri_;
  const std::vector<Pragma> pragmas_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  bool requested_ = false;
  bool copying_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

struct SqliteConfig {
  std::string uri;
  std::vector<Pragma> pragmas;  // busy_timeout excluded: the busy handler applies it
  milliseconds busy_timeout{0};
  std::shared_ptr<internal::WriteGate> gate;
  // Null when the connection string sets wal_autocheckpoint itself.
  std::shared_ptr<Checkpointer> checkpointer;
};

class SQLiteConn final : public Conn {
 public:
  SQLiteConn(sqlite3* db, std::shared_ptr<const SqliteConfig> config)
      : db_(db), config_(std::move(config)), id_(NextID()) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SQLiteConn::OnBusy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConn::OnProgress, this);
  }
  ~SQLiteConn() override { Close().Ignore(); }

  Error Setup() {
    std::string sql;
    std::string text;
    int rc = RunPragmas(db_, config_->pragmas, &sql, &text);
    if (rc != SQLITE_OK) return Errorf("sqldb: %s: %w", sql, SqliteEngineError(rc, text));
    opened_map_limit_ = MapLimit();
    // Replaces the library's automatic checkpoint, which would copy in the commit.
    if (config_->checkpointer) sqlite3_wal_hook(db_, &SQLiteConn::OnWalCommit, this);
    return Error();
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args) override {
    committed_ = DataMark();
    if (ctx.Done()) return ctx.Err();
    CallScope scope(this, &ctx);
    PLUVO_TRY(CheckTransactionAlive());
    const char* rest = nullptr;
    PLUVO_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql, &rest));
    // Several statements in one text run one after another, but only without arguments.
    if (rest != nullptr && !args.empty()) {
      return Error("sqldb: cannot bind arguments to several statements");
    }
    ExecResult result;
    while (true) {
      if (stmt.get() != nullptr) {
        PLUVO_TRY(Bind(stmt.get(), args));
        PLUVO_TRY(Run(stmt.get(), nullptr));
        result.rows_affected = sqlite3_changes64(db_);
        result.last_insert_id = sqlite3_last_insert_rowid(db_);
      }
      if (rest == nullptr) break;
      std::string_view tail(rest);
      PLUVO_ASSIGN_OR_RETURN(stmt, Prepare(tail, &rest));
    }
    return result;
  }

  Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
              const RowHandler& fn) override {
    committed_ = DataMark();
    if (ctx.Done()) return ctx.Err();
    CallScope scope(this, &ctx);
    PLUVO_TRY(CheckTransactionAlive());
    const char* rest = nullptr;
    PLUVO_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql, &rest));
    if (rest != nullptr) return Error("sqldb: a query must be a single statement");
    if (stmt.get() == nullptr) return Error("sqldb: empty query");
    PLUVO_TRY(Bind(stmt.get(), args));
    return Run(stmt.get(), &fn);
  }

  Error Begin(const Context& ctx, const TxOptions& options) override {
    committed_ = DataMark();
    if (tx_open_) return Error("sqldb: a transaction is already open on this connection");
    if (ctx.Done()) return ctx.Err();
    if (!options.read_only) PLUVO_TRY(AcquireGate(ctx));
    // Before BEGIN: the limit is set while no page is read, and the transaction's first
    // read maps the file.
    if (options.map_file_bytes > 0 && opened_map_limit_ >= 0) {
      // Marked first: SQLite may have applied the limit when the statement fails.
      mapped_ = true;
      if (Error err = SetMapLimit(options.map_file_bytes)) {
        EndMap();
        ReleaseGate();
        return err;
      }
    }
    std::string begin = SQLiteDialect().BeginStatement(options);
    Result<ExecResult> r = Exec(ctx, begin, {});
    if (!r.ok()) {
      EndMap();
      ReleaseGate();
      return r.error();
    }
    tx_open_ = true;
    read_only_tx_ = options.read_only;
    return Error();
  }

  Error Commit(const Context& ctx) override {
    if (!tx_open_) return ErrTxDone();
    const bool wrote = !read_only_tx_;
    Result<ExecResult> r = Exec(ctx, "COMMIT", {});
    if (sqlite3_get_autocommit(db_)) EndTransaction();
    if (!r.ok()) return r.error();
    // The pager counts its own commit: the mark now stands for the state this commit left.
    if (wrote) committed_ = CurrentMark();
    return Error();
  }

  Error Rollback() override {
    if (!tx_open_) return Error();
    Error err;
    if (!sqlite3_get_autocommit(db_)) {
      // A rollback must run even when the caller's context has ended.
      Context background;
      CallScope scope(this, &background);
      const char* rest = nullptr;
      Result<Statement> stmt = Prepare("ROLLBACK", &rest);
      err = stmt.ok() ? Run(stmt->get(), nullptr) : stmt.error();
    }
    if (err || !sqlite3_get_autocommit(db_)) {
      invalid_ = true;
      if (!err) err = Error("sqldb: rollback left the transaction open");
    }
    EndTransaction();
    return err;
  }

  bool InTransaction() const override { return tx_open_; }

  // A write transaction's BEGIN IMMEDIATE has begun its read (and the pager has counted any
  // change since this connection's last read); a deferred one has read nothing yet. Outside
  // a transaction only a commit just made is known.
  DataMark Mark() const override {
    if (tx_open_) return read_only_tx_ ? DataMark() : CurrentMark();
    return committed_;
  }

  Result<DataMark> ReadMark(const Context& ctx) override {
    if (tx_open_) return DataMark();
    // Reading a header value begins a read, where the pager looks for changes since its
    // last one.
    PLUVO_TRY(Query(ctx, "PRAGMA data_version", {}, [](const Row&) { return Error(); }));
    return CurrentMark();
  }

  // A connection left with another map limit than it opened with (a map that outlived its
  // transaction, or one a caller set itself) is not lent again.
  bool Valid() const override {
    return db_ != nullptr && !invalid_ && !tx_open_ && sqlite3_get_autocommit(db_) != 0 &&
           MapLimit() == opened_map_limit_;
  }
  void MarkInvalid() override { invalid_ = true; }

  Error Ping(const Context& ctx) override { return ctx.Err(); }

  Error Close() override {
    if (db_ == nullptr) return Error();
    ReleaseGate();
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    last_ = nullptr;
    cache_.clear();
    lru_.clear();
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return SqliteEngineError(rc, sqlite3_errstr(rc));
    return Error();
  }

 private:
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::list<std::string>::iterator lru;
  };

  // A prepared statement lent for one call: a cached one is reset and handed back, an
  // uncached one finalised.
  class Statement {
   public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, CacheEntry* entry) : stmt_(stmt), entry_(entry) {}
    Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), entry_(o.entry_) {}
    Statement& operator=(Statement&& o) noexcept {
      if (this != &o) {
        Finish();
        stmt_ = std::exchange(o.stmt_, nullptr);
        entry_ = o.entry_;
      }
      return *this;
    }
    ~Statement() { Finish(); }
    sqlite3_stmt* get() const { return stmt_; }

   private:
    void Finish() {
      if (stmt_ == nullptr) return;
      if (entry_ != nullptr) {
        // Bindings stay until the next call binds every parameter again (the count is
        // checked), so stale ones are never read.
        sqlite3_reset(stmt_);
        entry_->in_use = false;
      } else {
        sqlite3_finalize(stmt_);
      }
      stmt_ = nullptr;
    }
    sqlite3_stmt* stmt_ = nullptr;
    CacheEntry* entry_ = nullptr;
  };

  // Makes the handlers see the context of the call in progress.
  class CallScope {
   public:
    CallScope(SQLiteConn* conn, const Context* ctx) : conn_(conn), saved_(conn->ctx_) {
      conn->ctx_ = ctx;
    }
    ~CallScope() { conn_->ctx_ = saved_; }

   private:
    SQLiteConn* conn_;
    const Context* saved_;
  };

  static uint64_t NextID() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // The pager's count of changes to the main database file, its own commits and those of
  // anyone else it saw when a read began.
  DataMark CurrentMark() const {
    unsigned int version = 0;
    if (db_ == nullptr ||
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
      return DataMark();
    }
    return DataMark{.conn = id_, .version = version};
  }

  // Runs after each commit to a write-ahead log with the frames it now holds.
  static int OnWalCommit(void* p, sqlite3* db, const char* name, int frames) {
    if (frames < kCheckpointFrames) return SQLITE_OK;
    Checkpointer& checkpointer = *static_cast<SQLiteConn*>(p)->config_->checkpointer;
    // The checkpointer's own connection knows only the main database.
    bool main = std::strcmp(name, "main") == 0;
    if (main && frames < kInlineCheckpointFrames && checkpointer.Request()) return SQLITE_OK;
    // A writer that outruns the copies would grow the log without end: the log starts
    // over only when a write begins after everything in it was copied. So this one waits
    // for the copy under way and copies the rest before it writes again.
    if (main) checkpointer.WaitIdle();
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  static int OnProgress(void* p) {
    auto* conn = static_cast<SQLiteConn*>(p);
    return conn->ctx_ != nullptr && conn->ctx_->Done() ? 1 : 0;
  }

  // Waits for another connection's lock with SQLite's own back-off, up to the busy
  // time-out, and stops at once when the caller's context ends.
  static int OnBusy(void* p, int count) {
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto* conn = static_cast<SQLiteConn*>(p);
    auto now = Clock::now();
    if (count == 0) conn->busy_since_ = now;
    auto remaining = conn->config_->busy_timeout - (now - conn->busy_since_);
    if (remaining <= Clock::duration::zero()) return 0;
    int index = std::min<int>(count, static_cast<int>(std::size(kDelaysMs)) - 1);
    Clock::duration delay = std::min<Clock::duration>(milliseconds(kDelaysMs[index]), remaining);
    if (conn->ctx_ != nullptr) {
      if (conn->ctx_->WaitFor(delay)) return 0;
    } else {
      std::this_thread::sleep_for(delay);
    }
    return 1;
  }

  Error ErrorFor(int rc) {
    if (rc == SQLITE_INTERRUPT && ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
    if ((rc & 0xff) == SQLITE_BUSY && ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
    return SqliteEngineError(rc, sqlite3_errmsg(db_));
  }

  // SQLite ends a transaction by itself after some failures (an interrupted write, a
  // full disk). Later statements would then run outside any transaction, each on its
  // own, so they are refused.
  Error CheckTransactionAlive() {
    if (tx_open_ && sqlite3_get_autocommit(db_)) {
      return Error("sqldb: the transaction was rolled back by the database after a failure");
    }
    return Error();
  }

  // Prepares the first statement of sql. *rest is set to the text after it when more
  // statements follow, else to nullptr. A text of only blanks or comments gives an
  // empty Statement.
  Result<Statement> Prepare(std::string_view sql, const char** rest) {
    *rest = nullptr;
    // The statement used last is the likeliest next one (a batch of the same insert).
    if (last_ != nullptr && !last_->in_use && *last_->lru == sql) {
      last_->in_use = true;
      return Statement(last_->stmt, last_);
    }
    if (auto it = cache_.find(sql); it != cache_.end() && !it->second.in_use) {
      CacheEntry& entry = it->second;
      lru_.splice(lru_.begin(), lru_, entry.lru);
      entry.in_use = true;
      last_ = &entry;
      return Statement(entry.stmt, &entry);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return ErrorFor(rc);
    }
    std::string_view after = sql.substr(static_cast<size_t>(tail - sql.data()));
    bool single = OnlyBlanksOrComments(after);
    if (!single) {
      // Kept for the caller, which prepares it next; the text must outlive the call (and
      // sql may point into the old tail, so it is not read after this).
      pending_tail_ = std::string(after);
      *rest = pending_tail_.c_str();
    }
    if (stmt == nullptr || !single || cache_.find(sql) != cache_.end()) {
      return Statement(stmt, nullptr);
    }
    if (cache_.size() >= kStatementCacheSize) EvictOne();
    std::string key(sql);
    lru_.push_front(key);
    CacheEntry& entry = cache_[key];
    entry.stmt = stmt;
    entry.in_use = true;
    entry.lru = lru_.begin();
    last_ = &entry;
    return Statement(stmt, &entry);
  }

  void EvictOne() {
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      auto found = cache_.find(*it);
      if (found->second.in_use) continue;
      if (last_ == &found->second) last_ = nullptr;
      sqlite3_finalize(found->second.stmt);
      lru_.erase(std::next(it).base());
      cache_.erase(found);
      return;
    }
  }

  // Short texts are copied cheaply; only long ones pay for the scan for a NUL.
  static constexpr size_t kTerminatedBindMin = 4096;

  Error Bind(sqlite3_stmt* stmt, std::span<const Value> args) {
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(args.size())) {
      return Errorf("sqldb: statement has %d placeholders but %d arguments were given", expected,
                    args.size());
    }
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
      const Value& v = args[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      int index = i + 1;
      switch (v.type()) {
        case Value::Type::kNull:
          rc = sqlite3_bind_null(stmt, index);
          break;
        case Value::Type::kInt:
          rc = sqlite3_bind_int64(stmt, index, v.int_value());
          break;
        case Value::Type::kFloat:
          rc = sqlite3_bind_double(stmt, index, v.float_value());
          break;
        case Value::Type::kBool:
          rc = sqlite3_bind_int64(stmt, index, v.bool_value() ? 1 : 0);
          break;
        case Value::Type::kText: {
          // The arguments outlive the statement's run, and bindings are cleared after it.
          // A text bound by its length is not known to end in a terminator, so every SQL
          // function that reads it (each call in a CHECK) first copies it to add one. A text
          // without a NUL of its own is bound as terminated, which it is.
          const std::string& text = v.text();
          rc = text.size() >= kTerminatedBindMin && std::strlen(text.c_str()) == text.size()
                   ? sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_STATIC)
                   : sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
          break;
        }
        case Value::Type::kBlob:
          rc = v.blob().empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                                : sqlite3_bind_blob64(stmt, index, v.blob().data(), v.blob().size(),
                                                      SQLITE_STATIC);
          break;
        case Value::Type::kTime: {
          std::string text = FormatTimeText(v.time(), FractionDigits::kTrimmed);
          rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        }
        case Value::Type::kList:
          return Errorf("sqldb: argument %d is a list; write \"IN ?\" for it", index);
        case Value::Type::kInvalid:
          return Errorf("sqldb: argument %d: %s", index, v.text());
      }
      if (rc != SQLITE_OK) return ErrorFor(rc);
    }
    return Error();
  }

  // Steps stmt to its end, handing rows to fn (ignored when fn is null).
  Error Run(sqlite3_stmt* stmt, const RowHandler* fn) {
    bool writes = !sqlite3_stmt_readonly(stmt);
    if (writes && read_only_tx_) return Error("sqldb: cannot write in a read-only transaction");
    // A write outside a transaction queues for the write lock like a transaction does.
    bool gate = writes && !tx_open_ && !holds_gate_ && sqlite3_get_autocommit(db_);
    if (gate) PLUVO_TRY(AcquireGate(ctx_ ? *ctx_ : Context()));
    Error err;
    SQLiteRow row(stmt);
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        if (fn == nullptr) continue;
        if ((err = (*fn)(row))) break;
        continue;
      }
      err = ErrorFor(rc);
      break;
    }
    if (gate) ReleaseGate();
    return err;
  }

  // Queues for the pool's write lock, up to the busy time-out.
  Error AcquireGate(const Context& ctx) {
    switch (config_->gate->Acquire(ctx, config_->busy_timeout)) {
      case internal::WriteGate::Outcome::kAcquired:
        holds_gate_ = true;
        return Error();
      case internal::WriteGate::Outcome::kTimedOut:
        return BusyError();
      case internal::WriteGate::Outcome::kContextEnded:
        return ctx.Err();
    }
    return BusyError();
  }

  void EndTransaction() {
    tx_open_ = false;
    read_only_tx_ = false;
    EndMap();
    ReleaseGate();
  }

  // The most of the database file the connection maps (SQLite's unix file's own limit,
  // which a map still in use keeps), or -1 when it has no such file.
  int64_t MapLimit() const {
    sqlite3_int64 limit = -1;  // asks without changing it
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK) {
      return -1;
    }
    return limit;
  }

  // Runs even when the caller's context has ended: a map must always be able to end.
  Error SetMapLimit(int64_t bytes) {
    Context background;
    CallScope scope(this, &background);
    const std::string sql = "PRAGMA mmap_size = " + std::to_string(bytes);
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Errorf("sqldb: %s: %w", sql, ErrorFor(rc));
    return Error();
  }

  // Ends a map set for a transaction. Outside the transaction no page of the map is in
  // use, which SQLite requires to drop it; a connection whose map did not end is closed
  // rather than lent again.
  void EndMap() {
    if (!mapped_) return;
    mapped_ = false;
    if (SetMapLimit(opened_map_limit_) || MapLimit() != opened_map_limit_) invalid_ = true;
  }

  void ReleaseGate() {
    if (!holds_gate_) return;
    holds_gate_ = false;
    config_->gate->Release();
  }

  sqlite3* db_;
  std::shared_ptr<const SqliteConfig> config_;
  const uint64_t id_;   // never reused in the process, so a reopened connection is another
  DataMark committed_;  // set by a write's commit until the next statement
  const Context* ctx_ = nullptr;
  Clock::time_point busy_since_{};
  bool tx_open_ = false;
  bool read_only_tx_ = false;
  bool holds_gate_ = false;
  bool invalid_ = false;
  bool mapped_ = false;           // a transaction set a map limit of its own
  int64_t opened_map_limit_ = 0;  // the limit after the connection string's pragmas
  std::string pending_tail_;
  // Looked up by the caller's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
  CacheEntry* last_ = nullptr;
};

class SQLiteDriver final : public Driver {
 public:
  explicit SQLiteDriver(std::shared_ptr<const SqliteConfig> config) : config_(std::move(config)) {}

  const Dialect& dialect() const override { return SQLiteDialect(); }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(config_->uri.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return SqliteEngineError(rc, message);
    }
    auto conn = std::make_unique<SQLiteConn>(db, config_);
    if (Error err = conn->Setup()) return err;
    // A connection that became ready after the caller gave up is not handed out.
    if (ctx.Done()) return ctx.Err();
    return std::unique_ptr<Conn>(std::move(conn));
  }

  // Connections still in use copy a full log themselves from here on.
  bool GivesMarks() const override { return true; }

  void Close() override {
    if (config_->checkpointer) config_->checkpointer->Stop();
  }

 private:
  std::shared_ptr<const SqliteConfig> config_;
};

}  // namespace

Result<std::unique_ptr<Driver>> NewSQLiteDriver(std::string connection_string) {
  // A statement inside a transaction keeps the pages it changes in a statement journal;
  // past 64 KiB SQLite moves it into a temporary file, created and removed per statement.
  // Rewriting a large row in a transaction paid that on every write. The setting only takes
  // before the library's first use; later it is refused and the default stays.
  static const bool statement_journal_in_memory [[maybe_unused]] =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) == SQLITE_OK;
  auto config = std::make_shared<SqliteConfig>();
  config->gate = std::make_shared<internal::WriteGate>();
  if (strings::HasPrefix(connection_string, "file:")) {
    PLUVO_ASSIGN_OR_RETURN(FileURI uri, ParseFileURI(connection_string));
    for (const std::string& text : uri.Values("_pragma")) {
      PLUVO_ASSIGN_OR_RETURN(Pragma p, ParsePragma(text));
      if (strings::EqualFoldASCII(p.name, "busy_timeout")) {
        PLUVO_ASSIGN_OR_RETURN(int64_t ms, ParseMillis(p.value));
        config->busy_timeout = milliseconds(ms);
        continue;
      }
      config->pragmas.push_back(std::move(p));
    }
    if (auto ms = uri.Value("_busy_timeout")) {
      PLUVO_ASSIGN_OR_RETURN(int64_t v, ParseMillis(*ms));
      config->busy_timeout = milliseconds(v);
    }
  }
  bool own_checkpoints = std::none_of(
      config->pragmas.begin(), config->pragmas.end(),
      [](const Pragma& p) { return strings::EqualFoldASCII(p.name, "wal_autocheckpoint"); });
  if (own_checkpoints) {
    config->checkpointer = std::make_shared<Checkpointer>(connection_string, config->pragmas);
  }
  config->uri = std::move(connection_string);
  return std::unique_ptr<Driver>(std::make_unique<SQLiteDriver>(std::move(config)));
}

}  // namespace pluvo::sqldb
