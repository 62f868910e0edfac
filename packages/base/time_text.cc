/*
 * Converts between Time values and RFC 3339 text. Both formatters share one path that splits the
 * nanosecond count into days, seconds of the day and a fraction, then writes the UTC fields by
 * hand. Parsing checks the fixed-position fields, the optional fraction and the zone before it
 * turns the date into nanoseconds. Counts before 1970 are negative, so the splitting steps round
 * down, not towards zero.
 */
#include "packages/base/time_text.h"

#include <date/date.h>

#include <sstream>

#include "packages/base/format.h"

namespace pluvo {

Time Time::Now() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

int64_t Time::Unix() const {
  // Floor, not a cast: half a second before 1970 is second -1, where a cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(tp_).time_since_epoch().count();
}

Time Time::Truncate(std::chrono::nanoseconds unit) const {
  if (!set_ || unit.count() <= 0) return *this;
  int64_t ns = UnixNano();
  int64_t u = unit.count();
  // The remainder takes the sign of ns, so a negative one is lifted into 0..u-1: -1 ns truncated
  // to a second gives -1000000000, not 0.
  int64_t r = ns % u;
  if (r < 0) r += u;
  return FromUnixNano(ns - r);
}

namespace {
// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts from 0000-03-01, so that a leap day ends its year. For 1970-01-01, z becomes 719468:
  // era 4, day 135080 of it, year 369, day 306 from March, mp 10, hence 1 January; the last line
  // adds 1 to the year for January and February.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Written digit by digit: listings format two times per row, and stream formatting costs
// microseconds each.
std::string FormatWith(const Time& t, bool fraction) {
  if (t.IsZero()) return "";
  const int64_t ns_total = t.UnixNano();
  int64_t secs = ns_total / 1000000000;
  int64_t ns = ns_total % 1000000000;
  // Division cuts towards zero, so a negative part borrows from the next larger one: -1 ns becomes
  // second -1 with 999999999 ns, then day -1 with 86399 s, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  // Years of the 64-bit nanosecond range (1677 to 2262) always take four digits.
  char buf[20];
  auto put2 = [&](int at, unsigned v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  const unsigned y = static_cast<unsigned>(year);
  put2(0, y / 100);
  put2(2, y % 100);
  buf[4] = '-';
  put2(5, month);
  buf[7] = '-';
  put2(8, day);
  buf[10] = 'T';
  put2(11, static_cast<unsigned>(rem / 3600));
  buf[13] = ':';
  put2(14, static_cast<unsigned>(rem / 60 % 60));
  buf[16] = ':';
  put2(17, static_cast<unsigned>(rem % 60));
  std::string out;
  out.reserve(31);
  out.append(buf, 19);
  if (fraction && ns > 0) {
    char digits[10];
    int64_t v = ns;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Drops trailing zeros, so 120000000 ns prints as .12; ns > 0 ensures that a digit remains.
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  out += 'Z';
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}
}  // namespace

std::string FormatRFC3339Nano(const Time& t) { return FormatWith(t, true); }
std::string FormatRFC3339(const Time& t) { return FormatWith(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&] { return Errorf("parsing time %q as RFC 3339: invalid time", s); };
  int year, month, day, hour, minute, second;
  // Digits checks its own bounds, and the length test must come before the first direct index into
  // s.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return fail();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return fail();
    int64_t v = 0;
    for (size_t i = start; i < pos; ++i) v = v * 10 + (s[i] - '0');
    // Scales to nine digits: .5 is read as 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
  }
  int offset_minutes = 0;
  if (pos >= s.size()) return fail();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return fail();
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return fail();
  // Nanoseconds since 1970 in 64 bits cover the years 1678 to 2261 only.
  if (year < 1678 || year > 2261) {
    return Errorf("parsing time %q: year outside the supported range 1678..2261", s);
  }
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return fail();
  // The offset is local time minus UTC, so it is subtracted: 12:00+02:00 is 10:00Z.
  auto tp = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
            std::chrono::seconds(second) - std::chrono::minutes(offset_minutes);
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(tp) +
              std::chrono::nanoseconds(nanos));
}

}  // namespace pluvo
