// The bound on one text in a log line. Messages and string values longer than
// kMaxLogTextBytes are cut at a character boundary and marked, so a runaway value (a
// whole response body, a huge stack) cannot produce a line of unbounded size.
//
//   std::string_view kept = BoundedPrefix(value);   // at most kMaxLogTextBytes
//   if (kept.size() < value.size()) out += TruncationMark(value.size() - kept.size());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pluvo::platform::logging {

inline constexpr size_t kMaxLogTextBytes = 16 * 1024;

// The longest prefix of at most kMaxLogTextBytes bytes that does not cut a character.
std::string_view BoundedPrefix(std::string_view text);

// "…[truncated N bytes]", appended to a cut text.
std::string TruncationMark(size_t dropped_bytes);

// The text itself when within the bound, else its bounded prefix and the mark.
std::string BoundedText(std::string_view text);

}  // namespace pluvo::platform::logging
