// The time text of the storage answers: RFC 3339 in the server's local time with its
// numeric offset and up to nine fraction digits ("2026-12-27T10:05:01.25+01:00"), as the
// settings page shows it.
#pragma once

#include <string>

#include "packages/base/time_text.h"

namespace pluvo::service::storage {

// "" for the zero time.
[[nodiscard]] std::string FormatLocalRFC3339Nano(const Time& t);

}  // namespace pluvo::service::storage
