/*
 * Takes a URL text apart in one pass: scheme up to the first colon, then, after "//", the
 * authority up to the path. The authority loses its user info and goes through HostnameOf, which
 * checks characters and port and is shared with the Host header form. A host that fails there
 * makes the whole text fail, while a text without scheme or "//" gives an OriginURL with an empty
 * host.
 */
#include "services/server/internal/http/middleware/origin_url.h"

#include <cctype>

#include "packages/base/strings.h"

namespace pluvo::http::middleware {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a host may hold unescaped, as URL parsers accept them.
bool HostCharAllowed(char c) {
  // The cast matters: std::isalnum is undefined for a negative char.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool ValidHostChars(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // An escape needs two hex digits after the "%", so "a%4" fails: i is 1, and i + 2 reaches
      // the size, 3.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!HostCharAllowed(host[i])) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // Checks the form only: an empty text, ":" and ":5173" pass, ":abc" does not.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits host (with optional port) into its name; nothing for a malformed one.
std::optional<std::string> HostnameOf(std::string_view host) {
  if (!ValidHostChars(host)) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // In "[::1]:3000" close is 4, so three characters from index 1 give "::1".
    return std::string(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::string(host);
  if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  return std::string(host.substr(0, colon));
}

}  // namespace

std::optional<OriginURL> ParseOriginURL(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  OriginURL url;
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a colon first: no scheme before it
      url.scheme = strings::ToLowerASCII(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (!url.scheme.empty() && strings::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    // The path is cut off before the search for "@", so an "@" in the path is not taken for the
    // end of user info.
    size_t end = authority.find_first_of("/?#");
    if (end != std::string_view::npos) authority = authority.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::optional<std::string> hostname = HostnameOf(authority);
    if (!hostname) return std::nullopt;
    url.host = std::string(authority);
    url.hostname = *hostname;
  }
  return url;
}

std::optional<std::string> HostnameOfHostHeader(std::string_view host) {
  // Refused here, whereas ParseOriginURL cuts such parts off: "localhost/x" gives nothing.
  if (host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return HostnameOf(host);
}

}  // namespace pluvo::http::middleware
