/*
 * Turns raw titles and addresses into the form the service stores and compares, or into an error
 * wrapping ErrInvalidBrowserBookmark. An address is parsed, its host taken apart, lowered and
 * relieved of a default port, then written out again by the URL type. No state is kept between
 * calls.
 */
#include "services/server/internal/service/browserbookmark/normalize.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/browserbookmark/bookmark.h"

namespace pluvo::service::browserbookmark {
namespace {

struct HostPort {
  std::string name;
  std::string port;
};

// Splits the authority's host into name and port; a bracketed name is an IPv6 address.
HostPort SplitHostPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {std::string(host.substr(1)), ""};
    std::string_view rest = host.substr(close + 1);
    // For "[::1]:443" close is 4, so the name is "::1" and rest is ":443", giving port "443".
    return {std::string(host.substr(1, close - 1)),
            rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {std::string(host), ""};
  return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

Error NotHTTP() {
  return Errorf("%w: url must be an HTTP or HTTPS address", ErrInvalidBrowserBookmark);
}

}  // namespace

Result<std::string> NormalizeTitle(std::string_view title) {
  std::string trimmed = strings::TrimSpaceCopy(title);
  // Counted after trimming and in code points, so 120 three-byte characters pass although they
  // fill 360 bytes.
  const size_t runes = utf8::CountRunes(trimmed);
  if (runes < 1 || runes > kMaxTitleRunes) {
    return Errorf("%w: title must contain 1-%d characters", ErrInvalidBrowserBookmark,
                  kMaxTitleRunes);
  }
  return trimmed;
}

Result<std::string> NormalizeHTTPURL(std::string_view raw, bool allow_empty) {
  std::string_view value = strings::TrimSpace(raw);
  // Has to come before the length check, which refuses a blank value.
  if (value.empty() && allow_empty) return std::string();
  if (value.empty() || value.size() > kMaxURLBytes) {
    return Errorf("%w: url is required and must not exceed %d bytes", ErrInvalidBrowserBookmark,
                  kMaxURLBytes);
  }
  Result<URL> parsed = ParseURL(value);
  if (!parsed.ok() || parsed->user.has_value()) return NotHTTP();
  URL u = std::move(parsed).value();
  HostPort hp = SplitHostPort(u.host);
  if (hp.name.empty()) return NotHTTP();
  // Lowered first because both the scheme check and the default port check compare with lower-case
  // text.
  u.scheme = strings::ToLowerASCII(u.scheme);
  if (u.scheme != "http" && u.scheme != "https") return NotHTTP();
  hp.name = strings::ToLowerASCII(hp.name);
  if ((u.scheme == "http" && hp.port == "80") || (u.scheme == "https" && hp.port == "443")) {
    hp.port.clear();
  }
  // The split removed the brackets; without them "::1" and port 8080 would run together as
  // "::1:8080".
  const bool ipv6 = hp.name.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + hp.name + "]" : hp.name;
  if (!hp.port.empty()) host += ":" + hp.port;
  u.host = std::move(host);
  if (u.path.empty()) {
    u.path = "/";
    u.raw_path.clear();
  }
  return u.String();
}

}  // namespace pluvo::service::browserbookmark
