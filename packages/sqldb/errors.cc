/*
 * Wraps an engine's failure in an Error as a typed payload, and later digs it out again to
 * classify it. The classifiers share one search, FindFirst, and differ in the predicate they pass,
 * so a payload that cannot answer the question is skipped rather than ending the search.
 */
#include "packages/sqldb/errors.h"

#include "packages/base/sys_error.h"

namespace pluvo::sqldb {

Error NewDriverError(DriverError info) {
  // Copied first, because info, message included, is moved into the payload next.
  std::string message = info.message;
  return WithPayload(std::move(message), std::move(info));
}

namespace {

// SQLite's primary result code for a full database or disk (SQLITE_FULL), kept here so that
// the error classes need no engine header.
constexpr int kSQLiteFull = 13;

// Depth first: a node's own payload is tried before its causes, and those in order. The result
// points into err's payload, so it must not outlive it.
template <typename Pred>
const DriverError* FindFirst(const Error& err, const Pred& pred) {
  if (!err) return nullptr;
  const internal::ErrorNode* node = err.node();
  // The type check is what makes the static_cast below valid.
  if (node->payload && node->payload_type == typeid(DriverError)) {
    const auto* found = static_cast<const DriverError*>(node->payload.get());
    if (pred(*found)) return found;
  }
  for (const Error& cause : node->causes) {
    if (const DriverError* found = FindFirst(cause, pred)) return found;
  }
  return nullptr;
}

}  // namespace

const DriverError* FindDriverError(const Error& err) {
  return FindFirst(err, [](const DriverError&) { return true; });
}

int SQLiteCode(const Error& err) {
  const DriverError* found =
      FindFirst(err, [](const DriverError& d) { return d.engine == Engine::kSQLite; });
  return found ? found->sqlite_code : 0;
}

std::string SQLState(const Error& err) {
  const DriverError* found =
      FindFirst(err, [](const DriverError& d) { return !d.sqlstate.empty(); });
  return found ? found->sqlstate : std::string();
}

bool IsConnectionFailure(const Error& err) {
  const DriverError* found =
      FindFirst(err, [](const DriverError& d) { return d.engine == Engine::kPostgres; });
  if (found == nullptr) return false;
  const std::string& state = found->sqlstate;
  // Searching backwards from position 0 can match only a prefix: "08006" passes, "40081" does not.
  return state.empty() || state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
         state == "57P03" || state == "53300";
}

bool IsStorageFull(const Error& err) {
  if (IsNoSpace(err)) return true;
  const DriverError* full = FindFirst(err, [](const DriverError& d) {
    // Extended codes keep the primary code in the low byte: 269 (256 + 13) masks to 13.
    return (d.engine == Engine::kSQLite && (d.sqlite_code & 0xff) == kSQLiteFull) ||
           d.sqlstate == "53100";
  });
  return full != nullptr;
}

const Error& ErrRecordNotFound() {
  static const Error err = Sentinel("record not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrTxDone() {
  static const Error err = Sentinel("sqldb: transaction has already been committed or rolled back",
                                    ErrorKind::kInternal);
  return err;
}

const Error& ErrClosed() {
  static const Error err = Sentinel("sqldb: database is closed", ErrorKind::kUnavailable);
  return err;
}

}  // namespace pluvo::sqldb
