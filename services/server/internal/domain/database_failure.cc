/*
 * Sorts database errors into kinds by their chain, their SQLSTATE or, for SQLite, their text.
 */
#include "services/server/internal/domain/database_failure.h"

#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/lost_race.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {

bool IsDatabaseUnavailable(const Error& err) {
  return Is(err, ErrDatabaseUnavailable) || sqldb::IsConnectionFailure(err);
}

bool IsLostWriteRace(const Error& err) {
  // A SQLSTATE settles the matter: an error with code 23505 is no lost race, even if its text says
  // "database is locked".
  if (!sqldb::SQLState(err).empty()) return sqldb::IsLostRace(err);
  return IsSQLiteBusy(err);
}

bool IsRecordNotFound(const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); }

bool IsSQLiteBusy(const Error& err) {
  // No error, no text to search.
  if (!err) return false;
  const std::string text = strings::ToLowerASCII(err.Message());
  return strings::Contains(text, "database is locked") ||
         strings::Contains(text, "database table is locked") ||
         strings::Contains(text, "sqlite_busy");
}

}  // namespace pluvo::domain
