/*
 * Fetches the request body for all three decoders, so a failed read carries the same prefix as a
 * failed parse.
 */
#include "services/server/internal/http/request/decode.h"

namespace pluvo::http::request::internal {

Result<std::string_view> BodyText(httpserver::Request& req) {
  Result<std::string_view> body = req.Body();
  if (!body.ok()) return Errorf("invalid json body: %w", body.error());
  return *body;
}

}  // namespace pluvo::http::request::internal
