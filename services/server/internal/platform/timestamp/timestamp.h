// The text form of every stored created, updated and similar time: UTC RFC 3339 with up to
// nine fraction digits, trailing zeros (and a zero fraction's dot) dropped, ending in "Z".
//
//   std::string at = timestamp::NowRFC3339Nano();                 // "2026-03-01T08:15:02.5Z"
//   PLUVO_ASSIGN_OR_RETURN(Time t, timestamp::ParseRFC3339Nano(" 2026-03-01T16:15:02+08:00 "));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::platform::timestamp {

// t in UTC; the zero Time (no time at all) gives the empty text.
[[nodiscard]] std::string FormatRFC3339Nano(const Time& t);
[[nodiscard]] std::string NowRFC3339Nano();

// Reads RFC 3339 with or without a fraction and with "Z" or a numeric offset, ignoring
// surrounding blanks. The instant is kept; Time holds no zone, so the offset is not.
[[nodiscard]] Result<Time> ParseRFC3339Nano(std::string_view text);

}  // namespace pluvo::platform::timestamp
