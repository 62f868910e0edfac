/*
 * Turns a Time into RFC 3339 text by splitting its nanoseconds into whole seconds and a fraction,
 * then adding the local offset that localtime_r reports for that moment.
 */
#include "services/server/internal/service/storage/local_time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace pluvo::service::storage {

std::string FormatLocalRFC3339Nano(const Time& t) {
  if (t.IsZero()) return "";
  const int64_t ns = t.UnixNano();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1,
  // which becomes -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // 250000000 prints as ".250000000" and is trimmed to ".25"; a nonzero fraction guarantees a
  // digit that stops the trimming.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs_offset = std::labs(offset);
  // An offset of -12600 seconds becomes "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600,
                (abs_offset % 3600) / 60);
  return out + buf;
}

}  // namespace pluvo::service::storage
