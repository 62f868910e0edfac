// Percent-escaping of one URL path segment, as links and URLs built by the generation
// service carry ids: letters, digits and "-_.~$&+:=@" stay, every other byte (blanks,
// brackets, slashes, non-ASCII) becomes %XX of its UTF-8 bytes.
//
//   EscapePathSegment("x/y (1)");           // "x%2Fy%20%281%29"
// (PercentDecode of packages/base/url.h reads it back.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pluvo::service::generation::inputs {

[[nodiscard]] std::string EscapePathSegment(std::string_view text);

}  // namespace pluvo::service::generation::inputs
