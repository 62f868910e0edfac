// Standard Base64 (RFC 4648, with padding), as data URIs carry content.
//
//   EncodeBase64("hi");  // "aGk="
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::generation::inputs {

[[nodiscard]] std::string EncodeBase64(std::string_view bytes);
// Appends the encoding to out, so a data URI is built without a second copy of its payload.
void AppendBase64(std::string* out, std::string_view bytes);

}  // namespace pluvo::service::generation::inputs
