/*
 * Turns a request path into a tree name and hands the matching bytes to ServeContent, with the
 * size, type and entity tag it needs for range and conditional requests. Serve settles redirects
 * and missing files first, so ServeContent is reached only for a file that exists. The error
 * helpers are also open to callers that answer without a file.
 */
#include "services/server/internal/http/system/static_file_server.h"

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/system/content_type.h"

namespace pluvo::http::system {

namespace {

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(httpserver::Request& req, httpserver::ResponseWriter& w, std::string location) {
  std::string query = req.RawQuery();
  if (!query.empty()) location += "?" + query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

}  // namespace

void PlainTextError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for another body would not fit this message. The headers have to be
  // complete before WriteHeader sends them.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n").Ignore();
}

void NotFound(httpserver::ResponseWriter& w) { PlainTextError(w, 404, "404 page not found"); }

void StaticFileServer::Serve(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  std::string path = req.Path();
  if (!strip_prefix_.empty()) {
    if (!strings::HasPrefix(path, strip_prefix_)) return NotFound(w);
    path = path.substr(strip_prefix_.size());
  }
  if (strings::HasSuffix(path, "/index.html")) return LocalRedirect(req, w, "./");
  if (!strings::HasPrefix(path, "/")) path = "/" + path;

  std::string name = filepath::Clean(path).substr(1);
  // The root cleans to an empty name; "." stands for it and is no file, so it ends in 404.
  if (name.empty()) name = ".";
  const StaticFile* file = tree_.Find(name);
  // Directories are never listed: the web client has no use for a listing.
  if (file == nullptr) return NotFound(w);
  // "/icon.png/" cleans to "icon.png" and is found; "../icon.png" then drops the trailing slash.
  if (strings::HasSuffix(path, "/")) return LocalRedirect(req, w, "../" + filepath::Base(name));

  httpserver::Content content;
  content.size = static_cast<int64_t>(file->data.size());
  content.etag = file->etag;
  content.content_type = ContentTypeForName(name);
  std::string_view data = file->data;
  content.read_at = [data](int64_t offset, size_t length, std::string* out) -> Error {
    // Subtracting from the size instead of adding offset and length avoids overflow: with 28 bytes
    // and offset 20, length 9 is more than the 8 left and fails.
    if (offset < 0 || static_cast<size_t>(offset) > data.size() ||
        length > data.size() - static_cast<size_t>(offset)) {
      return Error("read beyond the end of a static file");
    }
    out->append(data.substr(static_cast<size_t>(offset), length));
    return Error();
  };
  if (Error err = httpserver::ServeContent(req, w, content)) {
    Log().Warn("static file answer failed", {{"path", req.Path()}, {"error", err}});
  }
}

}  // namespace pluvo::http::system
