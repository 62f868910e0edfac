// The validation rules of bookmark fields: a trimmed title of 1 to 120 code points, and
// an http or https address in one comparable form (lower-case scheme and host, no
// default port, "/" for an empty path), so that one site is bookmarked once however its
// address was written.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string url, NormalizeHTTPURL("HTTPS://Example.COM:443", false));
//   url == "https://example.com/"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::browserbookmark {

// Fails with "invalid browser bookmark: title must contain 1-120 characters".
[[nodiscard]] Result<std::string> NormalizeTitle(std::string_view title);

// allow_empty lets a blank value through as "" (the optional icon address).
[[nodiscard]] Result<std::string> NormalizeHTTPURL(std::string_view raw, bool allow_empty);

}  // namespace pluvo::service::browserbookmark
