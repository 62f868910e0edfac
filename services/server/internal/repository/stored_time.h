// The one text form of times written through SQLite connections: UTC, a blank between
// date and time, always nine fraction digits and "+00:00", so stored times sort as text
// in time order.
//
//   repository::FormatSQLiteTime(t);   // "2024-05-01 08:09:10.120000000+00:00"
//   sqldb::Options options{.convert_arg = repository::ConvertSQLiteArg};
#pragma once

#include <string>

#include "packages/base/error.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/value.h"

namespace pluvo::repository {

std::string FormatSQLiteTime(const Time& t);

// Rewrites a time argument as its stored text; leaves every other argument alone.
Error ConvertSQLiteArg(sqldb::Value& arg);

}  // namespace pluvo::repository
