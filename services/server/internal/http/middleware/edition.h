// The edition header: every answer that reaches this member names the edition in
// X-Quorvel-Edition ("community" when none is configured).
//
//   router.Use(middleware::Edition(options.edition_name));
#pragma once

#include <string_view>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

httpserver::Middleware Edition(std::string_view edition_name);

}  // namespace pluvo::http::middleware
