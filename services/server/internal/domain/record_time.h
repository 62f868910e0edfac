// The text form of times kept as text in records (catalog records, links, operations,
// journals): UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z";
// the zero time is the empty text. Database datetime columns use the driver's own form.
//
//   record.updated_at = domain::StringFromTime(Time::Now());
//   Time t = domain::TimeFromString(record.updated_at);   // zero when empty or unreadable
#pragma once

#include <string>
#include <string_view>

#include "packages/base/time_text.h"

namespace pluvo::domain {

// The instant of RFC 3339 text (any offset, 0 to 9 fraction digits, blanks around it
// ignored); the zero time for anything else, the empty text included.
[[nodiscard]] Time TimeFromString(std::string_view text);

[[nodiscard]] std::string StringFromTime(const Time& t);

}  // namespace pluvo::domain
