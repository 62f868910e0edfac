/*
 * Answers web client requests from an in-memory file tree, through two entrances that differ in
 * strictness. ServePublicAsset takes the request path literally and answers 404 unless it names a
 * file; Serve cleans the path first and falls back to index.html for names that look like client
 * routes. Both look the file up before handing the request to a StaticFileServer, so the cache
 * header is set only on a hit and before the answer is started. The object holds no mutable state,
 * and copies of it share the file map.
 */
#include "services/server/internal/http/system/spa.h"

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/request/params.h"

namespace pluvo::http::system {

namespace {

// The client loads its scripts from itself and the analytics service (a placeholder
// origin until a real one is chosen), talks to this server and to HTTPS/WSS services,
// embeds only local tool pages and is never framed.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "base-uri 'none'; "
    "form-action 'self'; "
    "frame-ancestors 'none'; "
    "frame-src http://127.0.0.1:* http://localhost:*; "
    "object-src 'none'; "
    "script-src 'self' https://analytics.pluvo.invalid; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: https:; "
    "img-src 'self' data: blob: http: https:; "
    "media-src 'self' data: blob: http: https:; "
    "connect-src 'self' https: wss:; "
    "worker-src 'self' blob:; "
    "manifest-src 'self'";

constexpr std::string_view kAssetsPrefix = "/assets/";

bool Exists(const StaticTree& tree, std::string_view name) { return tree.Find(name) != nullptr; }

void SetDocumentHeaders(httpserver::ResponseWriter& w) {
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::string_view WebClientContentSecurityPolicy() { return kContentSecurityPolicy; }

// A sub-tree's names drop the directory, so the asset server strips "/assets/" to match them:
// "/assets/index-3f9a1c2b.js" is looked up as "index-3f9a1c2b.js". Sub succeeds for a clean name
// even when nothing lies below it; lookups then miss and answer 404.
SPA::SPA(StaticTree tree) : file_server_(tree), static_fs_(tree) {
  Result<StaticTree> assets = tree.Sub("assets");
  if (assets.ok()) {
    asset_fs_ = *assets;
    asset_server_.emplace(*assets, std::string(kAssetsPrefix));
  }
}

SPA NewSPA(StaticTree tree) { return SPA(std::move(tree)); }

void SPA::ServePublicAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  const std::string& path = req.Path();
  if (req.Method() != "GET" || !request::IsPublicWebAssetPath(path)) return NotFound(w);
  SetDocumentHeaders(w);
  if (strings::HasPrefix(path, kAssetsPrefix)) {
    std::string_view rest = std::string_view(path).substr(kAssetsPrefix.size());
    // An empty rest ("/assets/") or one holding ".." is no valid tree name and ends here, before
    // the year-long cache header could be attached to a 404.
    if (!asset_fs_ || !asset_server_ || !Exists(*asset_fs_, rest)) return NotFound(w);
    w.Header().Set("Cache-Control", kImmutableCacheControl);
    asset_server_->Serve(req, w);
    return;
  }
  std::string_view name = strings::TrimPrefix(path, "/");
  if (!Exists(static_fs_, name)) return NotFound(w);
  w.Header().Set("Cache-Control", kNoCacheCacheControl);
  file_server_.Serve(req, w);
}

void SPA::Serve(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  w.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
  SetDocumentHeaders(w);
  // The added slash roots the path, so ".." cannot climb above the tree: "/a/../b" becomes "b",
  // "//settings" becomes "settings" and "/" becomes empty.
  std::string name = filepath::Clean("/" + req.Path()).substr(1);
  if (name.empty() || name == ".") return ServeIndex(w);
  if (Exists(static_fs_, name)) {
    w.Header().Set("Cache-Control", strings::HasPrefix(name, "assets/") ? kImmutableCacheControl
                                                                        : kNoCacheCacheControl);
    file_server_.Serve(req, w);
    return;
  }
  // A name that looks like a file is a missing file, not a client route.
  if (filepath::Base(name).find('.') != std::string::npos || strings::HasPrefix(name, "assets/")) {
    return NotFound(w);
  }
  ServeIndex(w);
}

void SPA::ServeIndex(httpserver::ResponseWriter& w) const {
  const StaticFile* index = static_fs_.Find("index.html");
  if (index == nullptr) return PlainTextError(w, 500, "workspace index not found");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", kNoCacheCacheControl);
  w.WriteHeader(200);
  w.Write(index->data).Ignore();
}

}  // namespace pluvo::http::system
