// Wall-clock time with nanoseconds and its wire text: UTC RFC 3339 with up to nine
// fraction digits, trailing zeros dropped; the zero Time is the empty text.
//
//   pluvo::Time t = pluvo::Time::Now();
//   std::string wire = pluvo::FormatRFC3339Nano(t);   // "2026-12-21T10:00:00.5Z"
//   PLUVO_ASSIGN_OR_RETURN(pluvo::Time back, pluvo::ParseRFC3339(wire));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo {

class Time {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;  // the zero time
  explicit Time(TimePoint tp) : tp_(tp), set_(true) {}

  static Time Now();
  static Time FromUnixNano(int64_t ns) { return Time(TimePoint(std::chrono::nanoseconds(ns))); }
  static Time FromUnixMilli(int64_t ms) { return FromUnixNano(ms * 1000000); }
  static Time FromUnix(int64_t s) { return FromUnixNano(s * 1000000000); }

  bool IsZero() const { return !set_; }
  TimePoint time_point() const { return tp_; }
  int64_t UnixNano() const { return tp_.time_since_epoch().count(); }
  int64_t UnixMilli() const { return UnixNano() / 1000000; }
  int64_t Unix() const;

  Time Add(std::chrono::nanoseconds d) const { return Time(tp_ + d); }
  std::chrono::nanoseconds Sub(const Time& other) const { return tp_ - other.tp_; }
  // Drops the fraction below the given unit (for example to microseconds for PostgreSQL).
  Time Truncate(std::chrono::nanoseconds unit) const;

  bool Before(const Time& o) const { return Key() < o.Key(); }
  bool After(const Time& o) const { return Key() > o.Key(); }
  bool operator==(const Time& o) const { return set_ == o.set_ && (!set_ || tp_ == o.tp_); }
  bool operator!=(const Time& o) const { return !(*this == o); }
  bool operator<(const Time& o) const { return Before(o); }

 private:
  // The zero time sorts before every set time.
  std::pair<bool, int64_t> Key() const { return {set_, set_ ? UnixNano() : 0}; }
  TimePoint tp_{};
  bool set_ = false;
};

// "2006-01-02T15:04:05.999999999Z" in UTC; the empty text for the zero time.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z" in UTC without fraction; the empty text for the zero time.
std::string FormatRFC3339(const Time& t);

// Reads RFC 3339 with 0 to 9 fraction digits and a "Z" or numeric offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace pluvo
