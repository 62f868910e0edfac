/*
 * Parses a URL, checks that it is a bare path or points at a loopback host, and matches its path
 * segment by segment against the table of known forms. The path is split while still
 * percent-encoded, and only the captured ids are decoded and checked afterwards.
 * LibraryAssetIDFromURL narrows the result to the media store.
 */
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::generation::inputs {
namespace {

bool IsLoopbackHost(std::string host) {
  // Without the port: "[::1]:8080", "127.0.0.1:80", "localhost."
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:9" the bracket closes at index 4, so three characters are kept: "::1".
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  host = strings::ToLowerASCII(host);
  // A fully qualified name may end in a dot, so "LOCALHOST.:80" also ends up as "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsTrusted(const URL& u) {
  if (u.user.has_value() || !u.opaque.empty()) return false;
  // No host means a bare path, which must then have no scheme either.
  if (u.host.empty()) return u.scheme.empty();
  if (u.scheme != "http" && u.scheme != "https") return false;
  return IsLoopbackHost(u.host);
}

// A captured segment percent-decoded and trimmed; none when it is malformed or could
// name anything but one plain id.
std::optional<std::string> DecodeSegment(std::string_view raw) {
  std::optional<std::string> out = PercentDecode(raw);
  if (!out) return std::nullopt;
  std::string trimmed = strings::TrimSpaceCopy(*out);
  // These checks must run on the decoded text: "%2e%2e" and "a%2Fb" look harmless until they
  // become ".." and "a/b".
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  for (unsigned char c : trimmed) {
    if (c == '/' || c == '\\' || c < 32 || c == 127) return std::nullopt;
  }
  return trimmed;
}

// One accepted path shape. A part in braces captures or checks a segment; any other part must
// equal it exactly.
struct Form {
  std::vector<std::string_view> parts;  // "{p}" project, "{a}" asset, "{l}" last
  std::string_view store;
  bool cover_allowed;
};

// No path can fit two of these forms, so their order does not matter; a new form should keep it
// that way, because the first match decides.
const Form kForms[] = {
    {{"api", "v1", "asset-catalog", "assets", "{a}", "{l}"}, "media", true},
    {{"api", "media", "assets", "{a}", "{l}"}, "media", false},
    {{"api", "v1", "media-assets", "{a}", "{l}"}, "media", false},
    {{"api", "v1", "media", "assets", "{a}", "{l}"}, "media", false},
    {{"api", "v1", "projects", "{p}", "media-assets", "{a}", "{l}"}, "media", false},
    {{"api", "v1", "projects", "{p}", "media", "assets", "{a}", "{l}"}, "media", false},
    {{"api", "v1", "projects", "{p}", "assets", "{a}", "{l}"}, "project", false},
};

}  // namespace

std::pair<LocalAssetRoute, bool> LocalAssetRouteFromURL(std::string_view url) {
  const std::string trimmed = strings::TrimSpaceCopy(url);
  if (trimmed.empty()) return {};
  Result<URL> parsed = ParseURL(trimmed);
  if (!parsed.ok() || !IsTrusted(*parsed)) return {};
  // Still escaped, so an encoded slash stays inside its segment and is refused later instead of
  // adding a segment.
  std::string path_text = parsed->EscapedPath();
  while (!path_text.empty() && path_text.front() == '/') path_text.erase(0, 1);
  while (!path_text.empty() && path_text.back() == '/') path_text.pop_back();
  const std::vector<std::string> segments = strings::Split(path_text, "/");
  for (const Form& form : kForms) {
    if (form.parts.size() != segments.size()) continue;
    std::string project_raw, asset_raw;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string_view part = form.parts[i];
      if (part == "{p}") {
        project_raw = segments[i];
      } else if (part == "{a}") {
        asset_raw = segments[i];
      } else if (part == "{l}") {
        match = segments[i] == "content" || segments[i] == "thumbnail" ||
                (form.cover_allowed && segments[i] == "cover");
      } else {
        match = segments[i] == part;
      }
    }
    if (!match) continue;
    std::optional<std::string> asset = DecodeSegment(asset_raw);
    // The path already matched a form, so a bad id ends the search rather than moving on to the
    // next form.
    if (!asset) return {};
    LocalAssetRoute route{std::string(form.store), "", *asset, trimmed};
    if (!project_raw.empty()) {
      std::optional<std::string> project = DecodeSegment(project_raw);
      // An id that CleanProjectID would change is refused, not corrected.
      if (!project || domain::CleanProjectID(*project) != *project) return {};
      route.project_id = *project;
    }
    return {route, true};
  }
  return {};
}

std::string LibraryAssetIDFromURL(std::string_view url) {
  auto [route, found] = LocalAssetRouteFromURL(url);
  if (!found || route.store != "media") return "";
  return route.asset_id;
}

}  // namespace pluvo::service::generation::inputs
