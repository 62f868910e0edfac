/*
 * Hands formatting and parsing of stored times to the base library; the one step added is trimming
 * blanks before a parse.
 */
#include "services/server/internal/platform/timestamp/timestamp.h"

#include "packages/base/strings.h"

namespace pluvo::platform::timestamp {

std::string FormatRFC3339Nano(const Time& t) { return pluvo::FormatRFC3339Nano(t); }

std::string NowRFC3339Nano() { return pluvo::FormatRFC3339Nano(Time::Now()); }

Result<Time> ParseRFC3339Nano(std::string_view text) {
  return ParseRFC3339(strings::TrimSpace(text));
}

}  // namespace pluvo::platform::timestamp
