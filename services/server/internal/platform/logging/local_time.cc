/*
 * Breaks a Time down into local calendar fields and writes them as fixed-width text. Two
 * thread-local caches sit on that path: ToLocalTime keeps the last second it converted, and
 * AppendRFC3339Millis keeps the text on both sides of the milliseconds. Being per thread, they
 * need no lock. Milliseconds are worked out on each call and belong to neither cache key.
 */
#include "services/server/internal/platform/logging/local_time.h"

#include <time.h>

#include <string>

namespace pluvo::platform::logging {

namespace {

struct CachedSecond {
  // Second 0 is a real time, the start of 1970 in UTC, so it cannot mark an empty cache.
  bool valid = false;
  int64_t unix_second = 0;
  struct tm tm {};
};

// Fixed-width decimal digits without the cost of a formatting call per record.
void AppendDigits(std::string& out, int value, int width) {
  // The width must not exceed these 8 bytes; callers here pass 2, 3 or 4. Higher digits that do
  // not fit are cut: 12345 at width 4 gives 2345.
  char buf[8];
  if (value < 0) value = 0;  // years before 0 cannot be written in RFC 3339
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void AppendDate(std::string& out, const LocalTime& t) {
  AppendDigits(out, t.year, 4);
  out += '-';
  AppendDigits(out, t.month, 2);
  out += '-';
  AppendDigits(out, t.day, 2);
}

void AppendClockMillis(std::string& out, const LocalTime& t) {
  AppendDigits(out, t.hour, 2);
  out += ':';
  AppendDigits(out, t.minute, 2);
  out += ':';
  AppendDigits(out, t.second, 2);
  out += '.';
  AppendDigits(out, t.millisecond, 3);
}

}  // namespace

LocalTime ToLocalTime(const Time& t) {
  int64_t ns = t.UnixNano();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division rounds toward zero, but times before 1970 need the second below: -1 ns gives sec 0
  // and rem -1, corrected to sec -1 and rem 999999999, which is millisecond 999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  thread_local CachedSecond cache;
  if (!cache.valid || cache.unix_second != sec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    cache.tm = tm;
    cache.unix_second = sec;
    cache.valid = true;
  }
  const struct tm& tm = cache.tm;
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.millisecond = static_cast<int>(rem / 1000000);
  out.offset_seconds = tm.tm_gmtoff;
  return out;
}

std::string LocalDate(const LocalTime& t) {
  std::string out;
  out.reserve(10);
  AppendDate(out, t);
  return out;
}

std::string LocalClockMillis(const LocalTime& t) {
  std::string out;
  out.reserve(12);
  AppendClockMillis(out, t);
  return out;
}

void AppendRFC3339Millis(std::string& out, const LocalTime& t) {
  // The text up to the seconds and the offset change once a second: each thread keeps its
  // last ones instead of writing them digit by digit on every line.
  struct Last {
    bool valid = false;
    LocalTime time;
    std::string head;    // "2006-01-02T15:04:05."
    std::string offset;  // "+07:00"
  };
  thread_local Last last;
  // The offset is compared too, because the same clock reading comes twice, with different
  // offsets, when daylight saving ends.
  const bool same = last.valid && last.time.year == t.year && last.time.month == t.month &&
                    last.time.day == t.day && last.time.hour == t.hour &&
                    last.time.minute == t.minute && last.time.second == t.second &&
                    last.time.offset_seconds == t.offset_seconds;
  if (!same) {
    last.head.clear();
    AppendDate(last.head, t);
    last.head += 'T';
    AppendDigits(last.head, t.hour, 2);
    last.head += ':';
    AppendDigits(last.head, t.minute, 2);
    last.head += ':';
    AppendDigits(last.head, t.second, 2);
    last.head += '.';
    int64_t offset = t.offset_seconds;
    last.offset.assign(1, offset < 0 ? '-' : '+');
    // The sign is already written, so the digits come from the magnitude: -12600 seconds is 210
    // minutes, giving -03:30.
    if (offset < 0) offset = -offset;
    int minutes = static_cast<int>(offset / 60);
    AppendDigits(last.offset, minutes / 60, 2);
    last.offset += ':';
    AppendDigits(last.offset, minutes % 60, 2);
    last.time = t;
    last.valid = true;
  }
  out += last.head;
  AppendDigits(out, t.millisecond, 3);
  out += last.offset;
}

}  // namespace pluvo::platform::logging
