// The parts of an origin or URL text that the cross-origin and host checks compare:
// scheme (lower-cased), host with port, and host name without port or IPv6 brackets.
// Text that is not a well-formed URL (control characters, a bad port, a broken IPv6
// literal, characters a host cannot hold) gives nothing.
//
//   std::optional<OriginURL> u = ParseOriginURL("http://[::1]:5173");
//   u->scheme == "http"; u->hostname == "::1"; u->host == "[::1]:5173";
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pluvo::http::middleware {

struct OriginURL {
  std::string scheme;    // lower case; empty when the text has none
  std::string host;      // as written, port included
  std::string hostname;  // host without port and brackets
};

std::optional<OriginURL> ParseOriginURL(std::string_view text);

// The host name of a Host header value ("127.0.0.1:8080", "[::1]:80"), or nothing when
// the value is not a host with an optional port.
std::optional<std::string> HostnameOfHostHeader(std::string_view host);

}  // namespace pluvo::http::middleware
