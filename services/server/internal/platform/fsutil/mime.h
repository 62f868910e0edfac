// MIME types as the server stores and compares them, the broad kind of a type, and the
// file extension a file of that type is saved with.
//
//   std::string type = fsutil::CanonicalMIMEType("Image/JPG; q=1");    // "image/jpeg"
//   if (fsutil::KindFromMIMEType(type) == "image") { ... }
//   std::string name = id + fsutil::ExtensionForMIMEType(type);         // ".jpg"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::platform::fsutil {

// The part before the first ";", trimmed and lower-cased.
[[nodiscard]] std::string NormalizeMIMEType(std::string_view type);

// NormalizeMIMEType, with the common misspelling "image/jpg" read as "image/jpeg".
[[nodiscard]] std::string CanonicalMIMEType(std::string_view type);

// "image", "video", "audio", "text" (text/*, application/json, application/xml) or
// "binary" (everything else, the empty type included).
[[nodiscard]] std::string KindFromMIMEType(std::string_view type);

// The extension, leading dot included, for a type; ".bin" for types nobody knows.
[[nodiscard]] std::string ExtensionForMIMEType(std::string_view type);

}  // namespace pluvo::platform::fsutil
