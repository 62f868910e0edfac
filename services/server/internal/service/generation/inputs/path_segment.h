// Percent-escaping of one URL path segment, as links and URLs built by the generation
// service carry ids: letters, digits and "-_.~$&+:=@" stay, every other byte (blanks,
// brackets, slashes, non-ASCII) becomes %XX of its UTF-8 bytes.
//
//   EscapePathSegment("x/y (1)");           // "x%2Fy%20%281%29"
//   UnescapePathSegment("x%2Fy");           // "x/y"
//   UnescapePathSegment("%zz");             // nullopt: a malformed escape
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pluvo::service::generation::inputs {

[[nodiscard]] std::string EscapePathSegment(std::string_view text);
// The decoded text; nothing when a "%" is not followed by two hex digits. A "+" stays "+".
[[nodiscard]] std::optional<std::string> UnescapePathSegment(std::string_view text);

}  // namespace pluvo::service::generation::inputs
