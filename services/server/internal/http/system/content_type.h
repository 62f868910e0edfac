// The Content-Type of a web client file, from its extension.
//
//   std::string type = ContentTypeForName("assets/index-3f9a1c2b.js");
//   // "text/javascript; charset=utf-8"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::http::system {

// The type for the name's extension (any letter case); "application/octet-stream" for an
// extension the web client does not use.
[[nodiscard]] std::string ContentTypeForName(std::string_view name);

}  // namespace pluvo::http::system
