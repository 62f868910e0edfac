// Duration: a time span with nanosecond resolution as adapter files and command settings
// write it, in the standard duration notation ("90s", "1h30m", "1.5ms", "0s").
//
//   PLUVO_ASSIGN_OR_RETURN(Duration timeout, Duration::FromJson(R"("1h30m")"));
//   timeout.String();   // "1h30m0s"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::runtime::handle {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::chrono::nanoseconds span) : span_(span) {}

  constexpr std::chrono::nanoseconds Value() const { return span_; }
  constexpr bool IsZero() const { return span_.count() == 0; }

  // "0s"; below one second one number in ns, µs or ms; else h, m and s as far as needed.
  std::string String() const;
  // The text as a JSON string.
  std::string ToJson() const;

  // One or more decimal numbers, each with an optional fraction and a unit (ns, us, µs,
  // μs, ms, s, m, h), with an optional leading sign; "0" alone is zero.
  static Result<Duration> Parse(std::string_view text);
  // null (zero) or a JSON string that Parse accepts; any other JSON value fails with
  // "duration must be a string: ...".
  static Result<Duration> FromJson(std::string_view json);

  bool operator==(const Duration&) const = default;

 private:
  std::chrono::nanoseconds span_{0};
};

}  // namespace pluvo::runtime::handle
