/*
 * Cleans the edition name once, when the middleware is built, so " Pro " is sent as "pro" with
 * each answer.
 */
#include "services/server/internal/http/middleware/edition.h"

#include <string>

#include "packages/base/strings.h"

namespace pluvo::http::middleware {

httpserver::Middleware Edition(std::string_view edition_name) {
  std::string name = strings::ToLowerASCII(strings::TrimSpace(edition_name));
  if (name.empty()) name = "community";
  return [name](httpserver::Request&, httpserver::ResponseWriter& w, const httpserver::Next& next) {
    // Set before next() so that the handler's answer carries it.
    w.Header().Set("X-Quorvel-Edition", name);
    next();
  };
}

}  // namespace pluvo::http::middleware
