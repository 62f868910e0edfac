/*
 * Converts record times between text and instants, folding a failed parse into the zero time
 * instead of an error.
 */
#include "services/server/internal/domain/record_time.h"

#include "packages/base/strings.h"

namespace pluvo::domain {

Time TimeFromString(std::string_view text) {
  Result<Time> t = ParseRFC3339(strings::TrimSpace(text));
  return t.ok() ? *t : Time();
}

std::string StringFromTime(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace pluvo::domain
