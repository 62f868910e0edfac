/*
 * Turns a running instance's named endpoint into a bare http URL on a loopback host, or into the
 * empty string. ServiceEndpoint checks state and name, then leaves the URL to
 * NormalizeLoopbackHTTPURL and drops its error. That function refuses by scheme, extra parts, path
 * and host in turn, then builds the result from the parsed URL.
 */
#include "packages/tools/pluginhost/service_endpoint.h"

#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::tools::pluginhost {
namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port", in lower case.
std::string HostWithoutPort(std::string_view host_port) {
  std::string_view host = host_port;
  // Brackets are handled first because rfind(':') would cut inside an IPv6 address. In
  // "[::1]:9000" the bracket closes at index 4, so substr(1, 3) gives "::1".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return strings::ToLower(host);
}

}  // namespace

bool ServiceActive(const ServiceInstance& instance) {
  return instance.state == "starting" || instance.state == "running";
}

std::string ServiceEndpoint(std::string_view name, const ServiceInstance& instance) {
  if (instance.state != "running") return "";
  auto it = instance.endpoints.find(std::string(name));
  if (it == instance.endpoints.end()) return "";
  Result<std::string> url = NormalizeLoopbackHTTPURL(it->second);
  return url.ok() ? std::move(url).value() : "";
}

Result<std::string> NormalizeLoopbackHTTPURL(std::string_view text) {
  const std::string trimmed = strings::TrimSpaceCopy(text);
  // The parser's failure already reads "invalid URL: <cause>".
  PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(trimmed));
  if (url.scheme != "http") return Error("only local http URLs are supported");
  // An empty query or fragment ("?" or "#" alone) still names more than a service root.
  if (url.host.empty() || !url.opaque.empty() || url.user.has_value() || !url.raw_query.empty() ||
      url.force_query || trimmed.find('#') != std::string::npos) {
    return Error("URL must contain only scheme, host, and optional port");
  }
  if (!url.path.empty() && url.path != "/") return Error("URL must not contain a path");
  const std::string host = HostWithoutPort(url.host);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return Error("only loopback hosts are supported");
  }
  url.path.clear();
  url.raw_path.clear();
  std::string out = url.String();
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace pluvo::tools::pluginhost
