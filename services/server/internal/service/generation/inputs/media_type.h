// Media types as a data URI or a Content-Type header writes them: "type/subtype" with
// optional "; name=value" parameters.
//
//   ParseMediaType("Video/MP4; codecs=\"avc1\"");   // "video/mp4"
//   ParseMediaType("video/");                        // nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pluvo::service::generation::inputs {

// The lower-cased type without its parameters; nothing for text that is not a media type
// (a missing or malformed type or subtype, a malformed or repeated parameter).
[[nodiscard]] std::optional<std::string> ParseMediaType(std::string_view text);

}  // namespace pluvo::service::generation::inputs
