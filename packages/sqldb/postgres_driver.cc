#include "packages/sqldb/postgres_driver.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/pipelined_writes.h"
#include "packages/sqldb/postgres_connect.h"
#include "packages/sqldb/pq_library.h"
#include "packages/sqldb/time_codec.h"

namespace pluvo::sqldb {
using namespace ::pluvo::sqldb::pqlib;

std::optional<std::string> PostgresConnParams::Get(std::string_view keyword) const {
  for (const auto& [k, v] : values) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

void PostgresConnParams::Set(std::string_view keyword, std::string value) {
  for (auto& [k, v] : values) {
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(std::string(keyword), std::move(value));
}

Result<PostgresConnParams> ParsePostgresConnString(std::string_view conn) {
  const Error invalid("sqldb: invalid PostgreSQL connection string", ErrorKind::kInvalidInput);
  if (conn.find('\0') != std::string_view::npos) return invalid;
  PLUVO_TRY(LoadPqLibrary());
  std::string text(conn);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  // libpq's message may quote the string, password included: it is never shown.
  if (message != nullptr) PQfreemem(message);
  if (options == nullptr) return invalid;
  PostgresConnParams out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.values.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return out;
}

namespace {

using std::chrono::milliseconds;

// Type OIDs of the built-in types decoded into something other than text.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
// Read in the binary form only (Batch::QueryBinary): as text they stay text.
constexpr Oid kNameOid = 19;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

// How long a statement may take to stop after the server was asked to cancel it; a
// server that does not answer by then has its connection given up.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// The longest wait on the socket between two looks at the caller's context.
constexpr int kPollSliceMs = 50;

constexpr char kQueryCanceled[] = "57014";
// "cached plan must not change result type" and "prepared statement does not exist".
constexpr char kFeatureNotSupported[] = "0A000";
constexpr char kInvalidStatementName[] = "26000";

// The statements one connection keeps prepared, and the longest text kept; past these the
// rest run unnamed (long texts are mostly many-row writes, each of its own row count).
constexpr size_t kMaxCachedStatements = 256;
constexpr size_t kMaxCachedStatementBytes = 8192;
// A kept statement is prepared afresh each time its runs double from this many: the server
// plans it again only when the statistics of its tables change, which for a table that
// grows from empty can take minutes, and a plan made while the table was nearly empty
// can read every row of it where an index would find a few.
constexpr uint64_t kFirstRenewalRuns = 64;

Error EngineError(std::string sqlstate, std::string message) {
  return NewDriverError(DriverError{
      .engine = Engine::kPostgres, .sqlstate = std::move(sqlstate), .message = std::move(message)});
}

std::string TrimmedMessage(const char* text) {
  return text ? strings::TrimSpaceCopy(text) : std::string("unknown PostgreSQL error");
}

// The rows a command changed (0 when it names none) and its command tag.
int64_t RowsAffected(const PGresult* r) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
  int64_t count = 0;
  if (tuples != nullptr && *tuples != '\0') {
    std::from_chars(tuples, tuples + std::strlen(tuples), count);
  }
  return count;
}

std::string CommandTag(const PGresult* r) {
  const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
  return tag ? tag : "";
}

Error ResultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string sqlstate = state ? state : "";
  std::string message;
  if (primary != nullptr) {
    message = Sprintf("%s: %s", severity ? severity : "ERROR", primary);
    if (!sqlstate.empty()) message += Sprintf(" (SQLSTATE %s)", sqlstate);
  } else {
    message = TrimmedMessage(PQresultErrorMessage(r));
  }
  return EngineError(std::move(sqlstate), std::move(message));
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

enum class Ready { kReady, kTimedOut, kFailed };

// Waits until the socket is ready or the slice passes.
Ready WaitSocket(int sock, bool for_write, int timeout_ms) {
  if (sock < 0) return Ready::kFailed;
  struct pollfd p {};
  p.fd = sock;
  p.events = for_write ? POLLOUT : POLLIN;
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return Ready::kReady;
    if (rc == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kFailed;
  }
}

Value DecodeBytea(const char* text, size_t n) {
  // Hex output: "\x" followed by two digits per byte.
  if (n < 2 || text[0] != '\\' || text[1] != 'x' || (n - 2) % 2 != 0) {
    return Value::Blob(Bytes(text, text + n));
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve((n - 2) / 2);
  for (size_t i = 2; i + 1 < n; i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Value::Blob(Bytes(text, text + n));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return Value::Blob(std::move(out));
}

// The big-endian integer of n bytes at p.
uint64_t BigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// A column in the binary form: the value the text form reads, a time as a time.
Value DecodeBinary(Oid type, const char* data, size_t n) {
  auto sized = [&](size_t want) { return n == want; };
  switch (type) {
    case kBoolOid:
      if (sized(1)) return Value::Bool(data[0] != 0);
      break;
    case kInt2Oid:
      if (sized(2)) return Value::Int(static_cast<int16_t>(BigEndian(data, 2)));
      break;
    case kInt4Oid:
      if (sized(4)) return Value::Int(static_cast<int32_t>(BigEndian(data, 4)));
      break;
    case kOidOid:
      if (sized(4)) return Value::Int(static_cast<int64_t>(BigEndian(data, 4)));
      break;
    case kInt8Oid:
      if (sized(8)) return Value::Int(static_cast<int64_t>(BigEndian(data, 8)));
      break;
    case kFloat4Oid: {
      if (!sized(4)) break;
      // As the text form reads it: the shortest decimal of the single, read as a double.
      const float single = std::bit_cast<float>(static_cast<uint32_t>(BigEndian(data, 4)));
      char digits[32];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, single);
      double v = single;
      if (ec == std::errc()) std::from_chars(digits, end, v);
      return Value::Float(v);
    }
    case kFloat8Oid:
      if (sized(8)) return Value::Float(std::bit_cast<double>(BigEndian(data, 8)));
      break;
    case kByteaOid:
      return Value::Blob(Bytes(data, data + n));
    case kNameOid:
    case kTextOid:
    case kBpcharOid:
    case kVarcharOid:
      return Value::Text(std::string(data, n));
    case kTimestampOid:
    case kTimestamptzOid: {
      if (!sized(8)) break;
      // Microseconds since 2000-01-01 UTC; the two ends of the range are the infinities,
      // which no time holds, as the text form's "infinity" parses as none.
      const auto micros = static_cast<int64_t>(BigEndian(data, 8));
      constexpr int64_t kUnixAt2000 = 946684800;
      constexpr int64_t kMaxMicros =
          std::numeric_limits<int64_t>::max() / 1000 - kUnixAt2000 * 1000000;
      constexpr int64_t kMinMicros =
          std::numeric_limits<int64_t>::min() / 1000 - kUnixAt2000 * 1000000;
      // The zero Time is written as year 1's first instant, as the text form reads it back.
      constexpr int64_t kYearOneMicros = (-62135596800 - kUnixAt2000) * 1000000;
      if (micros == kYearOneMicros) return Value::FromTime(Time());
      if (micros >= kMaxMicros || micros <= kMinMicros) {
        return Value::Invalid("sqldb: a time outside the range a time holds");
      }
      return Value::FromTime(Time::FromUnixNano((micros + kUnixAt2000 * 1000000) * 1000));
    }
    default:
      return Value::Invalid(Sprintf("sqldb: no binary reading of column type %d", type));
  }
  return Value::Invalid(Sprintf("sqldb: a binary value of %d bytes for column type %d", n, type));
}

class PostgresRow final : public Row {
 public:
  explicit PostgresRow(const PGresult* r, int index = 0) : r_(r), i_(index) {}
  int ColumnCount() const override { return PQnfields(r_); }
  std::string_view ColumnName(int i) const override {
    const char* name = PQfname(r_, i);
    return name ? std::string_view(name) : std::string_view();
  }
  // A column that comes as text; only the types Column reads as text are given here. In
  // the binary form only the text types are.
  bool ColumnText(int i, std::string_view* out) const override {
    if (PQgetisnull(r_, i_, i)) return false;
    if (PQfformat(r_, i) != 0) {
      const Oid type = PQftype(r_, i);
      if (type != kTextOid && type != kVarcharOid && type != kBpcharOid && type != kNameOid) {
        return false;
      }
    } else {
      switch (PQftype(r_, i)) {
        case kBoolOid:
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
        case kOidOid:
        case kFloat4Oid:
        case kFloat8Oid:
        case kByteaOid:
          return false;
        default:
          break;
      }
    }
    *out = std::string_view(PQgetvalue(r_, i_, i), static_cast<size_t>(PQgetlength(r_, i_, i)));
    return true;
  }
  Value Column(int i) const override {
    if (PQgetisnull(r_, i_, i)) return Value();
    const char* text = PQgetvalue(r_, i_, i);
    size_t n = static_cast<size_t>(PQgetlength(r_, i_, i));
    if (PQfformat(r_, i) != 0) return DecodeBinary(PQftype(r_, i), text, n);
    switch (PQftype(r_, i)) {
      case kBoolOid:
        return Value::Bool(n == 1 && text[0] == 't');
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: {
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text, text + n, v);
        if (ec == std::errc() && ptr == text + n) return Value::Int(v);
        break;
      }
      case kFloat4Oid:
      case kFloat8Oid: {
        char* end = nullptr;
        double v = std::strtod(text, &end);
        if (end == text + n) return Value::Float(v);
        break;
      }
      case kByteaOid:
        return DecodeBytea(text, n);
      default:
        break;
    }
    return Value::Text(std::string(text, n));
  }

 private:
  const PGresult* r_;
  int i_;
};

// Marks (data_mark.h) are the server's count of ended transactions: a snapshot's xmax is one
// past the last transaction to end. When no transaction below it is in flight, every one below
// it has ended, and a change that becomes visible later comes from a transaction of that id or
// above, whose end moves the count. With one in flight there is no mark. Marks need the 64-bit
// ids of PostgreSQL 13; the server's start time tells one server from another.
constexpr int kMarksServerVersion = 130000;
constexpr char kReadMarkQuery[] =
    "SELECT pg_current_snapshot()::text, pg_current_xact_id_if_assigned()::text, "
    "(extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint::text";
constexpr char kSnapshotQuery[] =
    "SELECT pg_current_snapshot()::text, "
    "(extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint::text";
constexpr char kOwnIDQuery[] = "SELECT pg_current_xact_id_if_assigned()::text";
// A server without those functions, or one that does not let this user call them, gives no
// marks.
constexpr char kUndefinedFunction[] = "42883";
constexpr char kInsufficientPrivilege[] = "42501";

std::optional<uint64_t> ParseID(std::string_view text) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The snapshot's xmax, from its text ("xmin:xmax:ids in flight"), when nothing below it was in
// flight; nullopt otherwise.
std::optional<uint64_t> QuietSnapshotEnd(std::string_view text) {
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  std::optional<uint64_t> xmin = ParseID(text.substr(0, first));
  std::optional<uint64_t> xmax = ParseID(text.substr(first + 1, second - first - 1));
  if (!xmin || !xmax || *xmin != *xmax) return std::nullopt;
  return xmax;
}

// The source of the marks of one driver's connections. Each new connection gives it a new
// value, so no mark read before a connection was made compares with one read after: a server
// that restarted (also after a crash, which can give out ids again) or another server behind
// the same address is reached only by new connections. Whether the server lets marks be
// read is learnt by the first read and kept.
struct MarkSource {
  std::atomic<uint64_t> current{0};
  std::atomic<int> usable{0};  // 1 once a read worked, -1 once the server refused one
  void Renew() {
    static std::atomic<uint64_t> next{1};
    current.store(next.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
  }
  uint64_t Current() const { return current.load(std::memory_order_acquire); }
};

// The columns of the one row a mark query gives, as text ("" for NULL).
std::vector<std::string> TextColumns(const Row& row) {
  std::vector<std::string> out(static_cast<size_t>(row.ColumnCount()));
  for (int i = 0; i < row.ColumnCount(); ++i) {
    std::string_view text;
    if (row.ColumnText(i, &text)) out[static_cast<size_t>(i)] = std::string(text);
  }
  return out;
}

struct DriverConfig {
  PostgresConnParams params;
  Clock::duration connect_timeout{0};  // 0: only the caller's context limits connecting
};

// What one command run gave.
struct RunOutcome {
  ExecResult result;
  std::string command_tag;  // of the last command ("COMMIT", "ROLLBACK", "INSERT 0 1")
};

class PostgresConn final : public Conn, public PipelinedConn {
 public:
  PostgresConn(PGconn* pg, std::shared_ptr<MarkSource> marks)
      : pg_(pg), cancel_(PQgetCancel(pg)), marks_(std::move(marks)) {}
  ~PostgresConn() override { Close().Ignore(); }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args) override {
    PLUVO_ASSIGN_OR_RETURN(RunOutcome out, Run(ctx, sql, args, nullptr, /*multi=*/true));
    return out.result;
  }

  Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
              const RowHandler& fn) override {
    return Run(ctx, sql, args, &fn, /*multi=*/false).error();
  }

  // The BEGIN travels with the transaction's first statement, so it costs no round trip of
  // its own; the server takes a transaction's snapshot at its first statement either way.
  Error Begin(const Context& ctx, const TxOptions& options) override {
    if (tx_open_) return Error("sqldb: a transaction is already open on this connection");
    if (pg_ == nullptr) return ErrClosed();
    if (ctx.Done()) return ctx.Err();
    pending_begin_ = PostgresDialect().BeginStatement(options);
    tx_open_ = true;
    tx_failure_ = Error();
    committed_ = committed_from_ = DataMark();
    marked_tx_ = options.marks != nullptr && PQserverVersion(pg_) >= kMarksServerVersion &&
                 marks_->usable.load(std::memory_order_acquire) == 1;
    return Error();
  }

  Error Commit(const Context&) override {
    if (!tx_open_) return ErrTxDone();
    if (!pending_begin_.empty()) {
      // Nothing ran: there is nothing to commit.
      pending_begin_.clear();
      tx_open_ = false;
      marked_tx_ = false;
      return Error();
    }
    if (PQtransactionStatus(pg_) == PQTRANS_INERROR) {
      // COMMIT would quietly roll back; the caller must learn that nothing was saved, and why:
      // the failure that aborted it comes first, so a lost race runs the unit again.
      Error failure = tx_failure_;
      Error rollback = Rollback();
      return Join(failure,
                  Error("sqldb: the transaction was aborted by an earlier failure and rolled back"),
                  rollback);
    }
    // The marks are read in the commit's own round trip.
    if (marked_tx_) return CommitInPipeline({});
    // A commit is never cancelled: an interrupted one would leave its outcome unknown.
    Result<RunOutcome> out = Run(Context(), "COMMIT", {}, nullptr, true);
    if (PQtransactionStatus(pg_) == PQTRANS_IDLE) tx_open_ = false;
    if (!out.ok()) return out.error();
    if (out->command_tag == "ROLLBACK") {
      return Error("sqldb: the transaction was rolled back by the server instead of committed");
    }
    return Error();
  }

  Error Rollback() override {
    if (!tx_open_) return Error();
    marked_tx_ = false;
    if (!pending_begin_.empty()) {
      pending_begin_.clear();
      tx_open_ = false;
      return Error();
    }
    Error err;
    if (pg_ != nullptr && PQtransactionStatus(pg_) != PQTRANS_IDLE) {
      err = Run(Context(), "ROLLBACK", {}, nullptr, true).error();
    }
    if (pg_ == nullptr || PQtransactionStatus(pg_) != PQTRANS_IDLE) {
      invalid_ = true;
      if (!err) err = Error("sqldb: rollback left the transaction open");
    }
    tx_open_ = false;
    return err;
  }

  bool InTransaction() const override { return tx_open_; }

  DataMark Mark() const override { return tx_open_ ? DataMark() : committed_; }
  DataMark CommitBase() const override { return tx_open_ ? DataMark() : committed_from_; }

  Result<DataMark> ReadMark(const Context& ctx) override {
    if (tx_open_ || pg_ == nullptr || PQserverVersion(pg_) < kMarksServerVersion ||
        marks_->usable.load(std::memory_order_acquire) < 0) {
      return DataMark();
    }
    const uint64_t source = marks_->Current();
    std::vector<std::string> columns;
    const RowHandler take = [&](const Row& row) {
      columns = TextColumns(row);
      return Error();
    };
    if (Error err = Run(ctx, kReadMarkQuery, {}, &take, false).error()) {
      const std::string state = SQLState(err);
      if (state != kUndefinedFunction && state != kInsufficientPrivilege) return err;
      marks_->usable.store(-1, std::memory_order_release);
      return DataMark();
    }
    if (columns.size() != 3) return DataMark();
    marks_->usable.store(1, std::memory_order_release);
    std::optional<uint64_t> end = QuietSnapshotEnd(columns[0]);
    std::optional<uint64_t> server = ParseID(columns[2]);
    if (!end || !server || source == 0) return DataMark();
    return DataMark{.conn = source, .version = *end, .server = *server};
  }

  bool Valid() const override {
    return pg_ != nullptr && !invalid_ && !tx_open_ && PQstatus(pg_) == CONNECTION_OK &&
           PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }
  void MarkInvalid() override { invalid_ = true; }

  Error Ping(const Context& ctx) override {
    return Run(ctx, "SELECT 1", {}, nullptr, true).error();
  }

  Error Close() override {
    if (pg_ == nullptr) return Error();
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    cancel_ = nullptr;
    PQfinish(pg_);
    pg_ = nullptr;
    return Error();
  }

  // The statements as one pipeline with one sync, behind the transaction's BEGIN when it is
  // still owed (outside a transaction the server runs them as one implicit transaction); a
  // failed one aborts the rest, which the server then skips. A lone statement runs as a
  // single command.
  Error ExecPipelined(const Context& ctx, std::span<const PipelinedStatement> batch,
                      size_t* ran = nullptr) override {
    if (pg_ == nullptr) return ErrClosed();
    size_t answered = 0;
    if (ran == nullptr) ran = &answered;
    *ran = 0;
    if (batch.size() == 1 && pending_begin_.empty()) {
      const PipelinedStatement& stmt = batch.front();
      Result<RunOutcome> out =
          Run(ctx, stmt.sql, stmt.args, stmt.rows, /*multi=*/false, stmt.binary_rows);
      if (!out.ok() && !Is(out.error(), Handle::StopRows())) return out.error();
      if (out.ok() && stmt.result != nullptr) *stmt.result = out->result;
      *ran = 1;
      return Error();
    }
    if (batch.empty()) return Error();
    if (ctx.Done()) return ctx.Err();
    if (AbortedTransaction()) return tx_failure_;
    Error err = RunPipeline(ctx, batch, nullptr, ran);
    if (err) NoteTransactionFailure(err);
    return err;
  }

  // The COMMIT goes at the end of the statements' pipeline; the server skips it after a
  // failed statement and leaves the transaction aborted.
  Error CommitPipelined(std::span<const PipelinedStatement> batch) override {
    if (pg_ == nullptr) return ErrClosed();
    if (!tx_open_) return ErrTxDone();
    Context background;
    // Commit tells an aborted transaction; one that ran nothing yet owes its BEGIN, which
    // the single commands carry.
    if (PQtransactionStatus(pg_) == PQTRANS_INERROR) return Commit(background);
    if (!pending_begin_.empty()) {
      PLUVO_TRY(ExecPipelined(background, batch));
      return Commit(background);
    }
    return CommitInPipeline(batch);
  }

 private:
  // The statements, then the COMMIT, as one pipeline of an open transaction that owes no
  // BEGIN; never cancelled.
  Error CommitInPipeline(std::span<const PipelinedStatement> batch) {
    // The source as the transaction ends: a connection made later gives another.
    const uint64_t mark_source = std::exchange(marked_tx_, false) ? marks_->Current() : 0;
    std::string tag;
    size_t ran = 0;
    Error err = RunPipeline(Context(), batch, &tag, &ran, mark_source);
    if (PQtransactionStatus(pg_) == PQTRANS_IDLE) tx_open_ = false;
    if (err) return err;
    if (tag != "COMMIT") {
      return Error("sqldb: the transaction was rolled back by the server instead of committed");
    }
    return Error();
  }

  // A marked commit's marks, from its own id and the snapshot right after it, given only when
  // right after it the last transaction to end was itself with none in flight below. Its begin
  // mark, its own id, is then the Same as a mark read earlier only when every transaction
  // below it had ended by that read: no one but this transaction changed the database since.
  void SetCommitMarks(uint64_t source, std::string_view own_id,
                      const std::vector<std::string>& after) {
    if (after.size() != 2) return;
    std::optional<uint64_t> own = ParseID(own_id);
    std::optional<uint64_t> end = QuietSnapshotEnd(after[0]);
    std::optional<uint64_t> server = ParseID(after[1]);
    if (source == 0 || !own || !end || !server || *end != *own + 1) return;
    committed_from_ = DataMark{.conn = source, .version = *own, .server = *server};
    committed_ = DataMark{.conn = source, .version = *end, .server = *server};
  }

  // Tracks the cancellation of the command in progress.
  struct Call {
    const Context* ctx;
    bool cancel_sent = false;
    Clock::time_point give_up{};
  };

  Error LinkError() {
    invalid_ = true;
    return EngineError("", TrimmedMessage(PQerrorMessage(pg_)));
  }

  // Sends the batch as one pipeline, behind the BEGIN the transaction still owes and with a
  // COMMIT after it when commit_tag is given (which then receives the COMMIT's command tag),
  // and reads every result; the first error is returned and *ran counts the statements
  // answered before it. A statement that cannot be sent ends the batch there, without the
  // COMMIT. With a mark source, a commit also reads the commit's marks (SetCommitMarks).
  // Once the server has answered the COMMIT, a link that fails costs the connection, not the
  // caller's success.
  Error RunPipeline(const Context& ctx, std::span<const PipelinedStatement> batch,
                    std::string* commit_tag, size_t* ran, uint64_t mark_source = 0) {
    Call call{&ctx};
    if (!PQenterPipelineMode(pg_)) return LinkError();
    const bool begin = !pending_begin_.empty();
    if (begin) {
      if (!PQsendQueryParams(pg_, pending_begin_.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                             0)) {
        return LinkError();
      }
      pending_begin_.clear();
    }
    std::vector<Sent> sent;
    sent.reserve(batch.size());
    std::unordered_set<std::string> preparing;
    Error first;
    for (const PipelinedStatement& stmt : batch) {
      Sent one;
      if (Error err = SendCommand(stmt.sql, stmt.args, false, nullptr, &one, &preparing,
                                  stmt.binary_rows)) {
        if (invalid_) return err;
        first = std::move(err);  // not sent: what went before still runs, the rest does not
        break;
      }
      sent.push_back(std::move(one));
    }
    const bool commit = commit_tag != nullptr && !first;
    // A marked transaction's own id goes just before its COMMIT, the snapshot just after.
    const bool marked = commit && mark_source != 0;
    if (marked && !PQsendQueryParams(pg_, kOwnIDQuery, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return LinkError();
    }
    if (commit && !PQsendQueryParams(pg_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return LinkError();
    }
    if (marked &&
        !PQsendQueryParams(pg_, kSnapshotQuery, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return LinkError();
    }
    if (!PQpipelineSync(pg_)) return LinkError();
    // A failed BEGIN is the error; the statements then answer as skipped.
    if (begin) {
      if (Error err = AwaitCommand(&call, &first, nullptr, {})) return err;
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      AwaitPrepared(&call, sent[i], &first);
      if (invalid_) return first ? first : LinkError();
      if (Error err = AwaitCommand(&call, &first, &sent[i].kept,
                                   {.rows = batch[i].rows, .result = batch[i].result})) {
        return err;
      }
      if (!first) ++*ran;
    }
    std::string own_id;
    if (marked) {
      const RowHandler take = [&](const Row& row) {
        std::vector<std::string> columns = TextColumns(row);
        if (columns.size() == 1) own_id = std::move(columns[0]);
        return Error();
      };
      if (Error err = AwaitCommand(&call, &first, nullptr, {.rows = &take})) return err;
    }
    if (commit) {
      if (Error err = AwaitCommand(&call, &first, nullptr, {.tag = commit_tag})) return err;
    }
    const bool committed = commit && !first && *commit_tag == "COMMIT";
    auto after_commit = [&](Error err) {
      if (!committed) return err;
      invalid_ = true;
      return Error();
    };
    if (marked) {
      // Past the COMMIT: a failure of the snapshot only costs the marks.
      Error ignored;
      std::vector<std::string> after;
      const RowHandler take = [&](const Row& row) {
        after = TextColumns(row);
        return Error();
      };
      if (Error err = AwaitCommand(&call, &ignored, nullptr, {.rows = &take})) {
        return after_commit(std::move(err));
      }
      if (committed && !ignored) SetCommitMarks(mark_source, own_id, after);
    }
    if (Error err = EndPipeline(&call)) return after_commit(std::move(err));
    if (PQstatus(pg_) != CONNECTION_OK) invalid_ = true;
    if (first && call.cancel_sent && SQLState(first) == kQueryCanceled) return ctx.Err();
    return first;
  }

  // Where the answer of one command of a pipeline goes: its rows, what it changed, its
  // command tag; each when given.
  struct Answer {
    const RowHandler* rows = nullptr;
    ExecResult* result = nullptr;
    std::string* tag = nullptr;
  };

  // Reads the results of one command of a pipeline; a failure, also a row handler's,
  // becomes *first unless that already holds an error. A kept statement the server can no
  // longer run is prepared afresh next time.
  Error AwaitCommand(Call* call, Error* first, const std::string* kept, Answer answer) {
    bool stopped = false;
    while (true) {
      if (Error err = AwaitResult(call)) return err;
      ResultPtr r(PQgetResult(pg_));
      if (!r) return Error();
      const ExecStatusType status = PQresultStatus(r.get());
      // libpq hands the first query of a pipeline its rows one by one when the command
      // before the pipeline asked for single-row mode.
      if ((status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) && answer.rows != nullptr &&
          !*first && !stopped) {
        for (int i = 0; i < PQntuples(r.get()); ++i) {
          PostgresRow row(r.get(), i);
          Error err = (*answer.rows)(row);
          if (err && Is(err, Handle::StopRows())) {
            stopped = true;
            break;
          }
          if (err) {
            *first = std::move(err);
            break;
          }
        }
      }
      switch (status) {
        case PGRES_SINGLE_TUPLE:  // the command's last result follows
          break;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK: {
          if (answer.result != nullptr) answer.result->rows_affected = RowsAffected(r.get());
          if (answer.tag != nullptr) *answer.tag = CommandTag(r.get());
          break;
        }
        case PGRES_EMPTY_QUERY:
        case PGRES_PIPELINE_ABORTED:  // skipped after the failure kept in first
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          invalid_ = true;
          return Error("sqldb: COPY is not supported");
        default:
          if (!*first) {
            *first = ResultError(r.get());
            if (kept != nullptr && !kept->empty() && StaleStatement(*first)) {
              statements_.erase(*kept);
            }
          }
          break;
      }
    }
  }

  // Reads until a whole result is buffered. When the caller's context ends the server is
  // asked to cancel the command; a server that does not stop within the grace period
  // costs the connection.
  Error AwaitResult(Call* call) {
    while (PQisBusy(pg_)) {
      if (call->ctx->Done()) {
        if (!call->cancel_sent) {
          call->cancel_sent = true;
          call->give_up = Clock::now() + kCancelGrace;
          char buf[256];
          if (cancel_ == nullptr || !PQcancel(cancel_, buf, sizeof(buf))) {
            invalid_ = true;
            return call->ctx->Err();
          }
        } else if (Clock::now() >= call->give_up) {
          invalid_ = true;
          return call->ctx->Err();
        }
      }
      Ready ready = WaitSocket(PQsocket(pg_), false, kPollSliceMs);
      if (ready == Ready::kFailed) return LinkError();
      if (ready == Ready::kReady && !PQconsumeInput(pg_)) return LinkError();
    }
    return Error();
  }

  // A statement kept prepared, by the name it is prepared under.
  struct KeptStatement {
    std::string name;
    uint64_t runs = 0;  // since it was first prepared, the run that prepared it included
    uint64_t renew_at = kFirstRenewalRuns;
  };

  // What SendCommand sent ahead of the command itself, whose results come first.
  struct Sent {
    bool pipelined = false;     // the commands end with a sync
    bool begin = false;         // the transaction's BEGIN went first
    std::string prepared;       // the key of the statement prepared for the cache, if any
    std::string prepared_name;  // the name it is prepared under
    std::string kept;           // the key of the kept statement the command runs from, if any
    // When the statement is prepared afresh: the preparation it replaces, deallocated
    // ahead of the new one.
    std::optional<KeptStatement> renewed;
  };

  // The arguments in libpq's form: text, or binary for blobs (typed bytea); the texts that
  // are made here live in storage.
  struct BoundParams {
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
  };
  static Error BindParams(std::span<const Value> args, BoundParams* out) {
    const size_t n = args.size();
    out->storage.assign(n, std::string());
    out->values.assign(n, nullptr);
    out->lengths.assign(n, 0);
    out->formats.assign(n, 0);
    out->types.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      int index = static_cast<int>(i) + 1;
      switch (v.type()) {
        case Value::Type::kNull:
          break;
        case Value::Type::kInt:
          out->storage[i] = std::to_string(v.int_value());
          out->values[i] = out->storage[i].c_str();
          break;
        case Value::Type::kFloat: {
          char buf[64];
          std::snprintf(buf, sizeof(buf), "%.17g", v.float_value());
          out->storage[i] = buf;
          if (out->storage[i] == "inf") out->storage[i] = "Infinity";
          if (out->storage[i] == "-inf") out->storage[i] = "-Infinity";
          if (out->storage[i] == "nan" || out->storage[i] == "-nan") out->storage[i] = "NaN";
          out->values[i] = out->storage[i].c_str();
          break;
        }
        case Value::Type::kBool:
          out->values[i] = v.bool_value() ? "true" : "false";
          break;
        case Value::Type::kText:
          // Text parameters travel as C strings: a NUL would cut the value short.
          if (v.text().find('\0') != std::string::npos) {
            return Errorf("sqldb: argument %d: PostgreSQL text cannot hold a NUL byte", index);
          }
          out->values[i] = v.text().c_str();
          break;
        case Value::Type::kBlob:
          out->values[i] = v.blob().empty() ? "" : reinterpret_cast<const char*>(v.blob().data());
          out->lengths[i] = static_cast<int>(v.blob().size());
          out->formats[i] = 1;
          out->types[i] = kByteaOid;
          if (v.blob().size() > static_cast<size_t>(INT32_MAX)) {
            return Errorf("sqldb: argument %d is too large", index);
          }
          break;
        case Value::Type::kTime:
          out->storage[i] = FormatTimeText(v.time(), FractionDigits::kTrimmed);
          out->values[i] = out->storage[i].c_str();
          break;
        case Value::Type::kList:
          return Errorf("sqldb: argument %d is a list; write \"IN ?\" for it", index);
        case Value::Type::kInvalid:
          return Errorf("sqldb: argument %d: %s", index, v.text());
      }
    }
    return Error();
  }

  // With begin, that statement goes first, the two as a pipeline that ends with a sync. A
  // statement of the kinds the cache keeps runs from its prepared form, which is made in the
  // same pipeline the first time. Within a batch the pipeline is already open and its sync is
  // the caller's; a statement the batch is preparing already runs unnamed.
  Error SendCommand(std::string_view sql, std::span<const Value> args, bool multi,
                    const std::string* begin, Sent* sent,
                    std::unordered_set<std::string>* batch_prepares = nullptr,
                    bool binary_rows = false) {
    std::string text(sql);
    if (text.find('\0') != std::string::npos) return Error("sqldb: statement holds a NUL byte");
    if (args.empty() && multi && begin == nullptr) {
      // The simple protocol: the text may hold several statements.
      return PQsendQuery(pg_, text.c_str()) ? Error() : LinkError();
    }
    size_t n = args.size();
    BoundParams params;
    PLUVO_TRY(BindParams(args, &params));
    std::vector<const char*>& values = params.values;
    std::vector<int>& lengths = params.lengths;
    std::vector<int>& formats = params.formats;
    std::vector<Oid>& types = params.types;
    // The key holds the parameter types the statement is prepared with.
    std::string key;
    const std::string* name = nullptr;
    if (text.size() <= kMaxCachedStatementBytes && Cacheable(text)) {
      key.reserve(text.size() + n + 1);
      key = text;
      key.push_back('\0');
      for (Oid t : types) key.push_back(t == kByteaOid ? 'b' : '-');
      auto it = statements_.find(key);
      // Not in a failed transaction, which would refuse the DEALLOCATE.
      if (it != statements_.end() && ++it->second.runs >= it->second.renew_at &&
          PQtransactionStatus(pg_) != PQTRANS_INERROR &&
          (batch_prepares == nullptr || batch_prepares->insert(key).second)) {
        sent->renewed = std::move(it->second);
        statements_.erase(it);
        sent->prepared = key;
      } else if (it != statements_.end()) {
        name = &it->second.name;
        sent->kept = key;
      } else if (statements_.size() < kMaxCachedStatements &&
                 (batch_prepares == nullptr || batch_prepares->insert(key).second)) {
        sent->prepared = key;
      }
    }
    // Only now that the command is known to be sendable: a refused one leaves the BEGIN
    // owed, as if this command had not been tried.
    sent->begin = begin != nullptr;
    sent->pipelined = batch_prepares == nullptr && (sent->begin || !sent->prepared.empty());
    if (sent->pipelined && !PQenterPipelineMode(pg_)) return LinkError();
    if (begin != nullptr &&
        !PQsendQueryParams(pg_, begin->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return LinkError();
    }
    std::string fresh;
    if (sent->renewed) {
      const std::string drop = "DEALLOCATE " + sent->renewed->name;
      if (!PQsendQueryParams(pg_, drop.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        return LinkError();
      }
    }
    if (!sent->prepared.empty()) {
      fresh = "pluvo_s" + std::to_string(++statements_made_);
      if (!PQsendPrepare(pg_, fresh.c_str(), text.c_str(), static_cast<int>(n), types.data())) {
        return LinkError();
      }
      name = &fresh;
    }
    const int result_format = binary_rows ? 1 : 0;
    int ok = name != nullptr
                 ? PQsendQueryPrepared(pg_, name->c_str(), static_cast<int>(n), values.data(),
                                       lengths.data(), formats.data(), result_format)
                 : PQsendQueryParams(pg_, text.c_str(), static_cast<int>(n), types.data(),
                                     values.data(), lengths.data(), formats.data(), result_format);
    if (!ok) return LinkError();
    if (sent->pipelined && !PQpipelineSync(pg_)) return LinkError();
    if (!sent->prepared.empty()) sent->prepared_name = std::move(fresh);
    return Error();
  }

  static bool StartsWithWord(std::string_view text, std::initializer_list<std::string_view> words) {
    text = strings::TrimSpace(text);
    for (std::string_view word : words) {
      if (text.size() > word.size() && strings::EqualFoldASCII(text.substr(0, word.size()), word) &&
          (text[word.size()] == ' ' || text[word.size()] == '\n' || text[word.size()] == '\t')) {
        return true;
      }
    }
    return false;
  }

  // Statements that only read or change rows are kept prepared; the server plans them
  // again by itself when the tables they read change.
  static bool Cacheable(std::string_view text) {
    return StartsWithWord(text, {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"});
  }
  static bool DropsPreparedPlans(std::string_view text) {
    return StartsWithWord(text, {"ALTER", "CREATE", "DROP", "DISCARD", "DEALLOCATE"});
  }

  // Sends the command, with the BEGIN a transaction still owes in front of it. Without
  // arguments the two go as one text of the simple protocol; with arguments they go as a
  // pipeline.
  Error Send(std::string_view sql, std::span<const Value> args, bool multi, Sent* sent,
             bool binary_rows = false) {
    if (pending_begin_.empty()) {
      return SendCommand(sql, args, multi, nullptr, sent, nullptr, binary_rows);
    }
    Error err =
        !(args.empty() && multi)
            ? SendCommand(sql, args, multi, &pending_begin_, sent, nullptr, binary_rows)
            : SendCommand(pending_begin_ + "; " + std::string(sql), args, multi, nullptr, sent);
    if (err && !invalid_) return err;  // nothing was sent: the BEGIN is still owed
    pending_begin_.clear();
    return err;
  }

  // Reads the results of a command sent ahead in a pipeline up to the end of its command.
  Error AwaitAhead(Call* call) {
    Error failed;
    while (true) {
      PLUVO_TRY(AwaitResult(call));
      ResultPtr r(PQgetResult(pg_));
      if (!r) return failed;
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failed) failed = ResultError(r.get());
    }
  }

  // Reads the sync that ends a pipeline and leaves pipeline mode.
  Error EndPipeline(Call* call) {
    while (true) {
      PLUVO_TRY(AwaitResult(call));
      ResultPtr r(PQgetResult(pg_));
      if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
      if (!r && PQstatus(pg_) != CONNECTION_OK) return LinkError();
    }
    return PQexitPipelineMode(pg_) ? Error() : LinkError();
  }

  // A kept statement another connection's schema change made unusable, or one the server
  // no longer has.
  static bool StaleStatement(const Error& err) {
    const std::string state = SQLState(err);
    return state == kFeatureNotSupported || state == kInvalidStatementName;
  }

  // Awaits the preparation a command sent ahead of itself and keeps the statement; a
  // failed one becomes *first unless that already holds an error.
  void AwaitPrepared(Call* call, Sent& sent, Error* first) {
    if (sent.prepared.empty()) return;
    // A pipeline an earlier failure aborted skips both: the old preparation then stays.
    const Error dropped = sent.renewed ? AwaitAhead(call) : Error();
    Error prepared = AwaitAhead(call);
    if (!prepared) {
      KeptStatement kept{.name = std::move(sent.prepared_name), .runs = 1};
      if (sent.renewed) {
        kept.runs = sent.renewed->runs;
        kept.renew_at = sent.renewed->renew_at * 2;
      }
      statements_.emplace(std::move(sent.prepared), std::move(kept));
      return;
    }
    if (sent.renewed && dropped) statements_.emplace(sent.prepared, std::move(*sent.renewed));
    if (!*first) *first = std::move(prepared);
  }

  // Sends one command and reads all its results, handing rows to fn (single-row mode).
  // With multi and no arguments the text may hold several statements.
  Result<RunOutcome> Run(const Context& ctx, std::string_view sql, std::span<const Value> args,
                         const RowHandler* fn, bool multi, bool binary_rows = false) {
    // A transaction a statement aborted runs nothing more but a rollback (of it, or to a
    // savepoint): every later statement answers that statement's failure, which tells what
    // happened and whether the unit may run again, where the server would only say the
    // transaction is aborted.
    if (AbortedTransaction() && !sql.starts_with("ROLLBACK")) return tx_failure_;
    std::string kept;
    Result<RunOutcome> out = RunOnce(ctx, sql, args, fn, multi, &kept, binary_rows);
    if (!out.ok()) {
      NoteTransactionFailure(out.error());
    } else if (tx_failure_ && pg_ != nullptr && PQtransactionStatus(pg_) != PQTRANS_INERROR) {
      tx_failure_ = Error();  // rolled back to a savepoint: the transaction goes on
    }
    if (out.ok() || kept.empty()) return out;
    // A kept statement another connection's schema change made unusable, or one the server
    // no longer has: it is prepared afresh next time, and at once outside a transaction,
    // where the failed try changed nothing.
    if (!StaleStatement(out.error())) return out;
    statements_.erase(kept);
    if (tx_open_ || invalid_) return out;
    kept.clear();
    return RunOnce(ctx, sql, args, fn, multi, &kept, binary_rows);
  }

  bool AbortedTransaction() const {
    return tx_open_ && tx_failure_ && pg_ != nullptr && PQtransactionStatus(pg_) == PQTRANS_INERROR;
  }
  // The first failure that left the open transaction aborted.
  void NoteTransactionFailure(const Error& err) {
    if (tx_open_ && !tx_failure_ && pg_ != nullptr && PQtransactionStatus(pg_) == PQTRANS_INERROR) {
      tx_failure_ = err;
    }
  }

  // *kept names the key of the kept statement the command ran from, if it did.
  Result<RunOutcome> RunOnce(const Context& ctx, std::string_view sql, std::span<const Value> args,
                             const RowHandler* fn, bool multi, std::string* kept,
                             bool binary_rows = false) {
    if (pg_ == nullptr) return ErrClosed();
    if (ctx.Done()) return ctx.Err();
    Call call{&ctx};
    Sent sent;
    PLUVO_TRY(Send(sql, args, multi, &sent, binary_rows));
    *kept = std::move(sent.kept);
    Error first;
    if (sent.begin) first = AwaitAhead(&call);
    AwaitPrepared(&call, sent, &first);
    if (invalid_) return first ? first : LinkError();
    if (fn != nullptr) PQsetSingleRowMode(pg_);
    RunOutcome out;
    bool stopped = false;
    while (true) {
      if (Error err = AwaitResult(&call)) return err;
      ResultPtr r(PQgetResult(pg_));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE:
          if (fn != nullptr && !stopped) {
            PostgresRow row(r.get());
            if (Error err = (*fn)(row)) {
              // The remaining rows are read and dropped: cancelling would abort an
              // enclosing transaction.
              stopped = true;
              if (!first) first = err;
            }
          }
          break;
        case PGRES_TUPLES_OK:
          // Rows come whole when single-row mode could not be set for the command.
          for (int i = 0; fn != nullptr && !stopped && i < PQntuples(r.get()); ++i) {
            PostgresRow row(r.get(), i);
            if (Error err = (*fn)(row)) {
              stopped = true;
              if (!first) first = err;
            }
          }
          [[fallthrough]];
        case PGRES_COMMAND_OK:
          out.result.rows_affected = RowsAffected(r.get());
          out.command_tag = CommandTag(r.get());
          break;
        case PGRES_EMPTY_QUERY:
        case PGRES_PIPELINE_ABORTED:  // after a failed BEGIN, whose error is kept
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The protocol cannot be left in the middle of a copy: the connection goes.
          invalid_ = true;
          return Error("sqldb: COPY is not supported");
        default:
          // After an early stop the server's failure is the answer: the statement failed,
          // and in a transaction that aborted it.
          if (!first || Is(first, Handle::StopRows())) first = ResultError(r.get());
          break;
      }
    }
    if (sent.pipelined) {
      if (Error err = EndPipeline(&call)) return err;
    }
    // The kept statements would outlive a schema change of their own connection or be
    // dropped by the server with a reset of the session.
    if (DropsPreparedPlans(sql)) statements_.clear();
    if (PQstatus(pg_) != CONNECTION_OK) invalid_ = true;
    if (first) {
      if (call.cancel_sent && SQLState(first) == kQueryCanceled) return ctx.Err();
      return first;
    }
    return out;
  }

  PGconn* pg_;
  PGcancel* cancel_;
  std::shared_ptr<MarkSource> marks_;
  std::string pending_begin_;  // the BEGIN of the open transaction, until it is sent
  bool marked_tx_ = false;     // the open transaction reads its marks as it commits
  DataMark committed_;         // the marks of the last marked commit, until the next begin
  DataMark committed_from_;
  // Statements prepared on this connection, by text and parameter types.
  std::unordered_map<std::string, KeptStatement> statements_;
  uint64_t statements_made_ = 0;
  bool tx_open_ = false;
  Error tx_failure_;  // what aborted the open transaction
  bool invalid_ = false;
};

void IgnoreNotice(void*, const char*) {}

// Where a SQLSTATE stands in a verbose message: "<severity>:  <code>: <text>".
size_t VerboseCodeAt(const std::string& text) {
  for (size_t at = text.find(":  "); at != std::string::npos; at = text.find(":  ", at + 1)) {
    const size_t code = at + 3;
    if (code + 7 > text.size() || text.compare(code + 5, 2, ": ") != 0) continue;
    bool all = true;
    for (size_t i = code; i < code + 5; ++i) {
      const char c = text[i];
      all = all && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    }
    if (all) return code;
  }
  return std::string::npos;
}

// The error of a connection that could not be made. What the server refused (a wrong
// password, a missing database, a server still starting) carries its SQLSTATE, which
// libpq writes only into verbose messages: the code is taken out of the text, which then
// reads as in the default form.
Error ConnectError(PGconn* pg) {
  std::string text = TrimmedMessage(PQerrorMessage(pg));
  std::string sqlstate;
  if (const size_t code = VerboseCodeAt(text); code != std::string::npos) {
    sqlstate = text.substr(code, 5);
    text.erase(code, 7);
  }
  std::string shown;
  for (std::string_view line : strings::Split(text, "\n")) {
    if (strings::HasPrefix(strings::TrimSpace(line), "LOCATION:")) continue;
    if (!shown.empty()) shown += "\n";
    shown += line;
  }
  const char* host = PQhost(pg);
  const char* port = PQport(pg);
  const char* user = PQuser(pg);
  const char* db = PQdb(pg);
  std::string server = host != nullptr ? host : "";
  if (port != nullptr && *port != '\0') server += ":" + std::string(port);
  return NewDriverError(DriverError{.engine = Engine::kPostgres,
                                    .sqlstate = std::move(sqlstate),
                                    .message = strings::TrimSpaceCopy(shown),
                                    .user = user != nullptr ? user : "",
                                    .server = std::move(server),
                                    .database = db != nullptr ? db : ""});
}

}  // namespace

namespace internal {

Result<PGconn*> ConnectPostgres(const Context& ctx, const PostgresConnParams& params,
                                Clock::duration timeout) {
  if (ctx.Done()) return ctx.Err();
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (const auto& [k, v] : params.values) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (pg == nullptr) return Error("sqldb: out of memory while connecting to PostgreSQL");
  struct Finish {
    PGconn* pg;
    ~Finish() {
      if (pg != nullptr) PQfinish(pg);
    }
  } guard{pg};
  if (PQstatus(pg) == CONNECTION_BAD) return ConnectError(pg);
  // For the SQLSTATE of a refusal (ConnectError); the connection sets its own verbosity
  // again once it is made.
  PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
  std::optional<Clock::time_point> deadline;
  if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return ConnectError(pg);
    if (ctx.Done()) return ctx.Err();
    if (deadline && Clock::now() >= *deadline) {
      return Error("sqldb: connecting to PostgreSQL timed out", ErrorKind::kTimeout);
    }
    int slice = kPollSliceMs;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      slice = static_cast<int>(std::clamp<int64_t>(left, 1, kPollSliceMs));
    }
    // libpq is polled again only once the socket is ready; a wait that timed out looks
    // at the context and the deadline first.
    Ready ready = WaitSocket(PQsocket(pg), state == PGRES_POLLING_WRITING, slice);
    if (ready == Ready::kFailed) return ConnectError(pg);
    if (ready == Ready::kReady) state = PQconnectPoll(pg);
  }
  PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
  guard.pg = nullptr;
  return pg;
}

}  // namespace internal

namespace {

class PostgresDriver final : public Driver {
 public:
  explicit PostgresDriver(std::shared_ptr<const DriverConfig> config)
      : config_(std::move(config)) {}

  const Dialect& dialect() const override { return PostgresDialect(); }
  bool GivesMarks() const override { return true; }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    PLUVO_ASSIGN_OR_RETURN(
        PGconn * pg, internal::ConnectPostgres(ctx, config_->params, config_->connect_timeout));
    struct Finish {
      PGconn* pg;
      ~Finish() {
        if (pg != nullptr) PQfinish(pg);
      }
    } guard{pg};
    PQsetNoticeProcessor(pg, IgnoreNotice, nullptr);
    guard.pg = nullptr;
    // A connection that became ready after the caller gave up is not handed out.
    marks_->Renew();
    auto conn = std::make_unique<PostgresConn>(pg, marks_);
    if (ctx.Done()) return ctx.Err();
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::shared_ptr<const DriverConfig> config_;
  std::shared_ptr<MarkSource> marks_ = std::make_shared<MarkSource>();
};

}  // namespace

Result<std::unique_ptr<Driver>> NewPostgresDriver(PostgresConnParams params) {
  // Every libpq call of the driver and its connections comes after this.
  PLUVO_TRY(LoadPqLibrary());
  auto config = std::make_shared<DriverConfig>();
  if (std::optional<std::string> timeout = params.Get("connect_timeout")) {
    int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
    if (ec != std::errc() || ptr != timeout->data() + timeout->size()) {
      return Error("sqldb: invalid PostgreSQL connect_timeout", ErrorKind::kInvalidInput);
    }
    // libpq's own rule: a positive time-out is at least two seconds.
    if (seconds > 0) config->connect_timeout = std::chrono::seconds(std::max<int64_t>(seconds, 2));
  }
  // Results are decoded as UTF-8 text, ISO dates and hex bytes; later "-c" settings win.
  params.Set("client_encoding", "UTF8");
  std::string options = params.Get("options").value_or("");
  if (!options.empty()) options += " ";
  options += "-c datestyle=ISO,MDY -c bytea_output=hex";
  params.Set("options", std::move(options));
  config->params = std::move(params);
  return std::unique_ptr<Driver>(std::make_unique<PostgresDriver>(std::move(config)));
}

}  // namespace pluvo::sqldb
