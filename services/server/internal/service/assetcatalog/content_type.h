// The MIME type of an uploaded file when its sender declared none: the type of its name's
// extension, else the type its first bytes show.
//
//   std::string type = assetcatalog::TypeByExtension(".mp4");      // "video/mp4"
//   if (type.empty()) type = assetcatalog::SniffContentType(head);  // "image/png", ...
#pragma once

#include <string>
#include <string_view>

#include "packages/base/content_sniff.h"

namespace pluvo::service::assetcatalog {

// How many leading bytes SniffContentType looks at.
inline constexpr size_t kSniffLength = ::pluvo::kSniffLength;

// The type registered for a lower-case extension with its dot; empty for an extension
// nobody registered (".bin" included, so such files are sniffed).
[[nodiscard]] std::string TypeByExtension(std::string_view extension);

// The WHATWG MIME Sniffing rules over the first kSniffLength bytes (pluvo::SniffContentType).
[[nodiscard]] std::string SniffContentType(std::string_view head);

}  // namespace pluvo::service::assetcatalog
