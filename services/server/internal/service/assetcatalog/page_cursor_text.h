// The text form of page cursors: their JSON in the URL-safe base64 alphabet without "="
// fill, so that a cursor travels in a query string unchanged. Decoding is strict: any
// other character, a fill or a dangling final character is refused.
//
//   std::string cursor = EncodeCursorText(json::Marshal(value));
//   PLUVO_ASSIGN_OR_RETURN(std::string json_text, DecodeCursorText(cursor));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::assetcatalog {

[[nodiscard]] std::string EncodeCursorText(std::string_view bytes);
// The bytes, or an error for text that is not such an encoding.
[[nodiscard]] Result<std::string> DecodeCursorText(std::string_view text);

}  // namespace pluvo::service::assetcatalog
