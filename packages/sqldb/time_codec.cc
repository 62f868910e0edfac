#include "packages/sqldb/time_codec.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "packages/base/format.h"

namespace pluvo::sqldb {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Year 1, January 1, 00:00:00 UTC: where a zero Time is stored.
constexpr int64_t kYearOneUnixSeconds = -62135596800;

bool ReadDigits(std::string_view s, size_t* pos, size_t n, int* value) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = *pos; i < *pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *pos += n;
  *value = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::string FormatTimeText(const Time& t, FractionDigits digits) {
  if (t.IsZero()) {
    // Year 1 does not fit the nanosecond clock; it only ever stands for the zero Time.
    return digits == FractionDigits::kNine ? "0001-01-01 00:00:00.000000000+00:00"
                                           : "0001-01-01 00:00:00+00:00";
  }
  auto tp = t.time_point();
  auto day = std::chrono::floor<days>(tp);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<nanoseconds> hms{tp - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: a write binds a few times per row, hundreds per statement.
    char text[40];
    auto put = [&text](size_t at, long long value, size_t width) {
      for (size_t i = width; i > 0; --i) {
        text[at + i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, static_cast<unsigned>(ymd.month()), 2);
    text[7] = '-';
    put(8, static_cast<unsigned>(ymd.day()), 2);
    text[10] = ' ';
    put(11, hms.hours().count(), 2);
    text[13] = ':';
    put(14, hms.minutes().count(), 2);
    text[16] = ':';
    put(17, hms.seconds().count(), 2);
    size_t size = 19;
    const long long frac = hms.subseconds().count();
    if (digits == FractionDigits::kNine || frac != 0) {
      text[size] = '.';
      put(size + 1, frac, 9);
      size += 10;
      if (digits == FractionDigits::kTrimmed) {
        while (text[size - 1] == '0') --size;
      }
    }
    std::memcpy(text + size, "+00:00", 6);
    return std::string(text, size + 6);
  }
  char buf[64];
  int n = std::snprintf(
      buf, sizeof(buf), "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
      static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = hms.subseconds().count();
  if (digits == FractionDigits::kNine || frac != 0) {
    std::snprintf(buf, sizeof(buf), ".%09lld", frac);
    std::string fraction(buf);
    if (digits == FractionDigits::kTrimmed) {
      while (fraction.back() == '0') fraction.pop_back();
    }
    out += fraction;
  }
  out += "+00:00";
  return out;
}

Result<Time> ParseTimeText(std::string_view text) {
  auto fail = [&] { return Errorf("sqldb: cannot parse %q as a time", text); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &day)) {
    return fail();
  }
  int64_t frac_ns = 0;
  int offset_seconds = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return fail();
    ++pos;
    if (!ReadDigits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') ||
        !ReadDigits(text, &pos, 2, &minute)) {
      return fail();
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadDigits(text, &pos, 2, &second)) return fail();
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int ndigits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (ndigits < 9) frac_ns = frac_ns * 10 + (text[pos] - '0');
          ++ndigits;
          ++pos;
        }
        if (ndigits == 0) return fail();
        for (int i = ndigits; i < 9; ++i) frac_ns *= 10;
      }
    }
    if (pos < text.size()) {
      char sign = text[pos++];
      if (sign == 'Z') {
        // UTC
      } else if (sign == '+' || sign == '-') {
        int oh = 0, om = 0;
        if (!ReadDigits(text, &pos, 2, &oh)) return fail();
        if (pos < text.size()) {
          Expect(text, &pos, ':');
          if (!ReadDigits(text, &pos, 2, &om)) return fail();
        }
        if (oh > 23 || om > 59) return fail();
        offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      } else {
        return fail();
      }
    }
    if (pos != text.size()) return fail();
  }
  if (hour > 23 || minute > 59 || second > 60) return fail();
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail();
  int64_t seconds = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                    hour * 3600 + minute * 60 + second - offset_seconds;
  if (seconds == kYearOneUnixSeconds && frac_ns == 0) return Time();
  // The nanosecond clock spans the years 1678 to 2261.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (seconds < -kLimit || seconds > kLimit) {
    return Errorf("sqldb: time %q is out of range", text);
  }
  return Time::FromUnixNano(seconds * 1000000000 + frac_ns);
}

}  // namespace pluvo::sqldb
