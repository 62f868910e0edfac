/*
 * Converts between signed 64-bit nanosecond counts and duration text such as "1h30m0s", bare or
 * inside JSON. Both directions work on the unsigned magnitude and treat the sign separately,
 * because the smallest signed value has a magnitude of 2^63, one more than the largest positive
 * value. FromJson unwraps the JSON string and leaves the text to Parse; ToJson wraps what String
 * returns.
 */
#include "packages/runtime/handle/duration.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"

namespace pluvo::runtime::handle {
namespace {

// Writes v / 10^precision with the fraction's trailing zeros (and a bare point) left out.
std::string Fixed(uint64_t v, int precision) {
  std::string fraction;
  bool printed = false;
  // Digits come off the right end, and zeros are skipped until the first other digit: 1500 with
  // precision 3 gives 0, 0, 5, so the fraction is "5", the rest is 1 and the text "1.5".
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) fraction.insert(fraction.begin(), digit);
    v /= 10;
  }
  std::string text = std::to_string(v);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

Error InvalidDuration(std::string_view text) { return Errorf("invalid duration %q", text); }

// Nanoseconds of one unit, or 0 when the unit is unknown.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two non-ASCII spellings look alike but are different characters, the micro sign and the
  // Greek letter mu.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000ULL * 1000 * 1000;
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Duration::String() const {
  int64_t n = span_.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude of the smallest value does not fit a signed count.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string text;
  constexpr uint64_t kSecond = 1000ULL * 1000 * 1000;
  if (u < kSecond) {
    if (u < 1000) {
      text = std::to_string(u) + "ns";
    } else if (u < 1000 * 1000) {
      text = Fixed(u, 3) + "\u00b5s";
    } else {
      text = Fixed(u, 6) + "ms";
    }
  } else {
    // From one second up the seconds part is written even when it is zero. For 90 minutes the
    // remainder gives "0s", then 90 % 60 puts "30m" in front and 90 / 60 puts "1h" in front of
    // that.
    text = Fixed(u % (60 * kSecond), 9) + "s";
    uint64_t minutes = u / (60 * kSecond);
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      uint64_t hours = minutes / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

std::string Duration::ToJson() const { return nlohmann::json(String()).dump(); }

Result<Duration> Duration::Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is cut, so "+0" and "-0" are zero as well; any other number needs a
  // unit.
  if (s == "0") return Duration();
  if (s.empty()) return InvalidDuration(text);
  // Sums in unsigned nanoseconds; the limit is the magnitude of the smallest signed value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return InvalidDuration(text);
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Flags a product that would pass the limit before it is computed; the scan still runs on to
      // the last digit, and the error follows after the loop.
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
    }
    if (overflow) return InvalidDuration(text);
    bool had_whole = i > 0;
    uint64_t fraction = 0;
    uint64_t scale = 1;
    bool had_fraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Digits past what can matter are dropped.
        if (scale <= std::numeric_limits<uint64_t>::max() / 10 / 10) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      had_fraction = i > start;
    }
    if (!had_whole && !had_fraction) return InvalidDuration(text);
    // The unit is everything up to the next digit or point, blanks included, so "5 min" yields the
    // unit " min", which is unknown.
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) return Errorf("missing unit in duration %q", text);
    uint64_t unit_nanos = UnitNanos(unit);
    if (unit_nanos == 0) return Errorf("unknown unit %q in duration %q", unit, text);
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 3000000h is refused here.
    if (whole > kLimit / unit_nanos) return InvalidDuration(text);
    uint64_t value = whole * unit_nanos;
    if (fraction > 0) {
      // ".5h" has fraction 5 and scale 10, so a tenth of an hour in nanoseconds times 5 gives 30
      // minutes; the cast drops what is below one nanosecond.
      long double part = static_cast<long double>(fraction) *
                         (static_cast<long double>(unit_nanos) / static_cast<long double>(scale));
      value += static_cast<uint64_t>(part);
      if (value > kLimit) return InvalidDuration(text);
    }
    total += value;
    if (total > kLimit) return InvalidDuration(text);
    s.remove_prefix(i);
  }
  // A total of exactly 2^63 is representable only with a minus sign.
  if (!negative && total > kLimit - 1) return InvalidDuration(text);
  // Negating while still unsigned is defined for 2^63 too, where negating a signed value would
  // overflow.
  int64_t signed_total =
      negative ? static_cast<int64_t>(uint64_t{0} - total) : static_cast<int64_t>(total);
  return Duration(std::chrono::nanoseconds(signed_total));
}

Result<Duration> Duration::FromJson(std::string_view json) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("duration must be a string: %w", Error(e.what()));
  }
  if (value.is_null()) return Duration();
  if (!value.is_string()) {
    return Errorf("duration must be a string: %w",
                  Error(Sprintf("cannot decode JSON %s as a string", value.type_name())));
  }
  return Parse(value.get_ref<const std::string&>());
}

}  // namespace pluvo::runtime::handle
