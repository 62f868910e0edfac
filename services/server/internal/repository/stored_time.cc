/*
 * Rewrites time arguments in place as text with nine fraction digits; the conversion reports no
 * failure, so the returned Error is always empty.
 */
#include "services/server/internal/repository/stored_time.h"

#include "packages/sqldb/time_codec.h"

namespace pluvo::repository {

std::string FormatSQLiteTime(const Time& t) {
  return sqldb::FormatTimeText(t, sqldb::FractionDigits::kNine);
}

Error ConvertSQLiteArg(sqldb::Value& arg) {
  if (arg.type() == sqldb::Value::Type::kTime)
    arg = sqldb::Value::Text(FormatSQLiteTime(arg.time()));
  return Error();
}

}  // namespace pluvo::repository
