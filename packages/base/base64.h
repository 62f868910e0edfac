// Base64 text of bytes in the standard alphabet with "=" padding, as JSON peers carry binary
// data (MCP image content, embedded resource blobs) and data URIs carry content.
//
//   EncodeBase64("hi") == "aGk=";
//   std::string uri = "data:image/png;base64,";
//   AppendBase64(&uri, png);  // no second copy of the payload
#pragma once

#include <string>
#include <string_view>

namespace pluvo {

[[nodiscard]] std::string EncodeBase64(std::string_view bytes);
// Appends the encoding to *out, after what it holds.
void AppendBase64(std::string* out, std::string_view bytes);

}  // namespace pluvo
