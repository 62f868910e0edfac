// The local calendar time of a Time, for log timestamps and the dates of daily log files.
// Converting through the time zone database on every record is slow, so the broken-down
// second is cached per thread (offsets change only at whole seconds).
//
//   LocalTime lt = ToLocalTime(pluvo::Time::Now());
//   std::string day = LocalDate(lt);          // "2025-01-31"
//   std::string clock = LocalClockMillis(lt); // "14:03:07.045"
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/time_text.h"

namespace pluvo::platform::logging {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int64_t offset_seconds = 0;  // east of UTC
};

LocalTime ToLocalTime(const Time& t);

// YYYY-MM-DD.
std::string LocalDate(const LocalTime& t);
// HH:MM:SS.mmm with always three millisecond digits.
std::string LocalClockMillis(const LocalTime& t);
// RFC 3339 with exactly three fraction digits and the numeric local offset:
// 2026-12-21T20:42:13.123+08:00.
void AppendRFC3339Millis(std::string& out, const LocalTime& t);

}  // namespace pluvo::platform::logging
