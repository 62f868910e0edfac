// The media type of image bytes from their leading signature, for inline images sent
// without one. HEIC, HEIF and AVIF are told apart by the brand of their "ftyp" box.
//
//   DetectMIME("\x89PNG\r\n\x1a\n...");   // "image/png"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::generation::text {

// "application/octet-stream" when no known signature matches.
[[nodiscard]] std::string DetectMIME(std::string_view bytes);

}  // namespace pluvo::service::generation::text
