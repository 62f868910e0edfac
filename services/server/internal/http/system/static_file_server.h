// StaticFileServer: answers a request with a file of a StaticTree, the way a plain static
// file handler does: the name is the cleaned request path (after an optional prefix is
// stripped), the type follows the extension, range and conditional requests are honoured,
// and a path ending in "/index.html" is redirected to its directory ("./").
//
//   StaticFileServer files(tree);
//   files.Serve(req, w);                        // GET /assets/app.js -> assets/app.js
//   StaticFileServer assets(asset_tree, "/assets/");
//   assets.Serve(req, w);                       // GET /assets/app.js -> app.js
#pragma once

#include <string>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/system/static_tree.h"

namespace pluvo::http::system {

// The plain-text answer of a missing file: 404 "404 page not found".
void NotFound(httpserver::ResponseWriter& w);
// A plain-text error answer (the message and a newline), as static file handlers give.
void PlainTextError(httpserver::ResponseWriter& w, int status, std::string_view message);

class StaticFileServer {
 public:
  explicit StaticFileServer(StaticTree tree, std::string strip_prefix = "")
      : tree_(std::move(tree)), strip_prefix_(std::move(strip_prefix)) {}

  void Serve(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  StaticTree tree_;
  std::string strip_prefix_;
};

}  // namespace pluvo::http::system
