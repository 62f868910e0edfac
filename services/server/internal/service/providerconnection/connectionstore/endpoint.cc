/*
 * Accepts a connection endpoint only when ParseURL can read it and the parts it finds fit the
 * rules, with one sentinel error for every refusal.
 */
#include "services/server/internal/service/providerconnection/connectionstore/endpoint.h"

#include <string>

namespace pluvo::service::providerconnection::connectionstore {

const Error& ErrInvalidEndpoint() {
  static const Error err = Sentinel("invalid endpoint");
  return err;
}

Result<URL> ParseEndpoint(std::string_view text) {
  Result<URL> parsed = ParseURL(text);
  if (!parsed.ok()) return ErrInvalidEndpoint();
  const URL& url = *parsed;
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty() || url.user ||
      !url.raw_query.empty() || url.force_query || !url.fragment.empty() || !url.opaque.empty()) {
    return ErrInvalidEndpoint();
  }
  if (text.find('#') != std::string_view::npos) return ErrInvalidEndpoint();
  return parsed;
}

}  // namespace pluvo::service::providerconnection::connectionstore
