// The media type that the first bytes of some content show, by the WHATWG MIME Sniffing
// rules (the answers HTTP servers give), for content whose sender declared no type or whose
// declared type must be checked.
//
//   std::string type = pluvo::SniffContentType(head);  // "image/png", ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pluvo {

// How many leading bytes SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The exact signatures of images, audio, video, fonts, archives, PDF and HTML or XML, then
// "text/plain; charset=utf-8" for bytes without binary control characters and
// "application/octet-stream" for anything else.
[[nodiscard]] std::string SniffContentType(std::string_view head);

}  // namespace pluvo
