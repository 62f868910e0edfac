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

bool IsLoopbackHost(std::string_view host_port) {
  std::string_view host = host_port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

}  // namespace pluvo::service::providerconnection::connectionstore
