/*
 * Builds the errors for a database that cannot be opened or reached, and later picks the
 * user-facing text back out of an error chain. The constructors attach a payload struct to the
 * error, and PublicMessage finds that payload again with As, however deeply it has been wrapped.
 * The predicates hold no rules of their own: they forward to the domain and sqldb packages, so
 * callers need only this namespace.
 */
#include "services/server/internal/repository/errors.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/database_failure.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {

std::string UnsupportedDatabaseVersionError::Message() const {
  return Sprintf(
      "unsupported database version %d; automatic migration to version %d requires an "
      "identified source schema; original data preserved",
      version, kCurrentSchemaVersion);
}

std::string UnsupportedDatabaseVersionError::PublicMessage() const {
  return Sprintf(
      "当前工作区数据库版本为 %d，目标版本为 %d，尚未识别此历史版本的升级路径。"
      "原工作区数据已保留，请保留诊断信息以便修复升级。",
      version, kCurrentSchemaVersion);
}

Error NewUnsupportedDatabaseVersionError(int64_t version) {
  UnsupportedDatabaseVersionError info{version};
  std::string message = info.Message();
  return WithPayload(std::move(message), info);
}

std::string EmptyDatabaseFileError::Message() const {
  return Sprintf(
      "database file %s is empty (0 bytes); it was kept as it is and not opened as a new "
      "database; restore it from a backup",
      path);
}

std::string EmptyDatabaseFileError::PublicMessage() const {
  return Sprintf(
      "数据库文件为空（0 字节），已原样保留，没有当作新数据库打开：%s。请从备份恢复该文件。"
      " / The database file is empty (0 bytes); it was kept as it is and not opened as a new "
      "database: %s. Restore it from a backup.",
      path, path);
}

Error NewEmptyDatabaseFileError(std::string path) {
  EmptyDatabaseFileError info{std::move(path)};
  std::string message = info.Message();
  return WithPayload(std::move(message), info);
}

namespace {

// The payload of NewDatabaseRefusedError.
struct DatabaseRefusedError {
  std::string cause;

  std::string PublicMessage() const {
    return Sprintf("数据库无法打开：%s / The database could not be opened: %s", cause, cause);
  }
};

}  // namespace

Error NewDatabaseRefusedError(const Error& cause) {
  // An empty cause comes back as it is, so a successful result is not turned into a refusal.
  if (!cause) return cause;
  // The cause stays in the chain and lends its kind, so Is, As and kind checks still see what lies
  // beneath.
  return WithPayload(cause.Message(), DatabaseRefusedError{cause.Message()}, {cause}, cause.Kind());
}

Error NewDatabaseUnavailableError(const Error& cause) {
  return WithKind(Errorf("%w: %w", domain::ErrDatabaseUnavailable, cause), ErrorKind::kUnavailable);
}

bool IsDatabaseUnavailable(const Error& err) { return domain::IsDatabaseUnavailable(err); }

std::string PublicMessage(const Error& err) {
  // The order of these tests matters. A refused error also wraps its cause, so an empty file
  // refused at start matches both EmptyDatabaseFileError and DatabaseRefusedError; testing the
  // specific payloads first gives the precise text, and the general one is the last resort.
  if (const auto* version = As<UnsupportedDatabaseVersionError>(err)) {
    return version->PublicMessage();
  }
  if (const auto* empty = As<EmptyDatabaseFileError>(err)) return empty->PublicMessage();
  if (Is(err, domain::ErrDatabaseUnavailable)) return domain::ErrDatabaseUnavailable.Message();
  if (const auto* refused = As<DatabaseRefusedError>(err)) return refused->PublicMessage();
  return "";
}

bool IsRetryableTransactionError(const Error& err) { return domain::IsLostWriteRace(err); }

bool IsSQLiteBusyError(const Error& err) { return domain::IsSQLiteBusy(err); }

bool IsRecordNotFound(const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); }

}  // namespace pluvo::repository
