// Time values as database text. SQLite has no time type: times are stored as text such
// as "2024-05-01 08:09:10.12+00:00" (UTC, a blank between date and time). PostgreSQL
// prints timestamptz values as "2024-05-01 08:09:10.12+00".
//
//   std::string s = sqldb::FormatTimeText(t, sqldb::FractionDigits::kNine);
//   // "2024-05-01 08:09:10.120000000+00:00"
//   PLUVO_ASSIGN_OR_RETURN(pluvo::Time back, sqldb::ParseTimeText(s));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::sqldb {

enum class FractionDigits {
  kTrimmed,  // up to nine, trailing zeros dropped, no point when none remain
  kNine,     // always nine
};

// UTC "YYYY-MM-DD HH:MM:SS[.fraction]+00:00". The zero Time is written as the first
// instant of year 1, which ParseTimeText reads back as the zero Time.
std::string FormatTimeText(const Time& t, FractionDigits digits);

// Reads "YYYY-MM-DD", optionally followed by "T" or a blank, "HH:MM[:SS[.fraction]]" and
// an offset ("Z", "+HH", "+HH:MM" or "+HHMM"); a text without an offset is UTC.
Result<Time> ParseTimeText(std::string_view text);

}  // namespace pluvo::sqldb
