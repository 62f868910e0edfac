// Recognising this server's own asset URLs: the API paths of media-library assets, of
// asset-catalog content, thumbnails and covers, and of project assets, as a bare path or
// on localhost or a loopback address. Anything else (another host, user information, a
// malformed escape, an id that is not a plain segment) is not a local route.
//
//   auto [route, found] = LocalAssetRouteFromURL("/api/v1/media-assets/a%201/content");
//   // found; route.store == "media"; route.asset_id == "a 1"
//   LibraryAssetIDFromURL("http://127.0.0.1:8080/api/media/assets/x/thumbnail");  // "x"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pluvo::service::generation::inputs {

struct LocalAssetRoute {
  std::string store;       // "media" or "project"
  std::string project_id;  // empty for the workspace-wide media routes
  std::string asset_id;
  std::string reference_url;  // the trimmed URL
};

// The route and true, or empty parts and false.
[[nodiscard]] std::pair<LocalAssetRoute, bool> LocalAssetRouteFromURL(std::string_view url);
// The asset id of a recognised media-library route; empty for any other text.
[[nodiscard]] std::string LibraryAssetIDFromURL(std::string_view url);

}  // namespace pluvo::service::generation::inputs
