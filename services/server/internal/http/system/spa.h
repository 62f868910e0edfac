// SPA: serves the single-page web client compiled into the executable. The icons and the
// content-hashed files under /assets/ answer at fixed routes (ServePublicAsset); every
// other path outside the API that no route matches (Serve) answers an existing file or
// the client's entry page, so client-side routes load the client.
//
//   SPA spa = NewSPA(web_client_tree);
//   root.Get("/assets/*assetPath", [spa](auto& req, auto& w) { spa.ServePublicAsset(req, w); });
//   router.NoRoute([spa](auto& req, auto& w) { spa.Serve(req, w); });
//
// Hashed assets may be cached for a year as immutable; everything else, the entry page
// included, is sent with "no-cache". Only Serve sends the content-security policy.
#pragma once

#include <optional>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/system/static_file_server.h"
#include "services/server/internal/http/system/static_tree.h"

namespace pluvo::http::system {

inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kNoCacheCacheControl = "no-cache";

// The Content-Security-Policy of every document the web client is served through.
[[nodiscard]] std::string_view WebClientContentSecurityPolicy();

class SPA {
 public:
  explicit SPA(StaticTree tree);

  // GET of "/favicon.png", "/icon.png" or "/assets/<file>".
  void ServePublicAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // Any method, any path outside "/api/" that no route matched.
  void Serve(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  void ServeIndex(httpserver::ResponseWriter& w) const;

  StaticFileServer file_server_;
  StaticTree static_fs_;
  std::optional<StaticTree> asset_fs_;
  std::optional<StaticFileServer> asset_server_;
};

[[nodiscard]] SPA NewSPA(StaticTree tree);

}  // namespace pluvo::http::system
