// Base64 text of bytes in the standard alphabet with "=" padding, as JSON peers carry binary
// data (MCP image content, embedded resource blobs).
//
//   EncodeBase64("hi") == "aGk=";
#pragma once

#include <string>
#include <string_view>

namespace pluvo {

std::string EncodeBase64(std::string_view bytes);

}  // namespace pluvo
