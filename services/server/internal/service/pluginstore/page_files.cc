/*
 * Turns the outcome of a page file lookup into a complete HTTP answer.
 */
#include "services/server/internal/service/pluginstore/page_files.h"

#include <string>

namespace pluvo::service::pluginstore {

std::string_view PageAssetPath(std::string_view wildcard) {
  // "/ui/index.js" becomes "ui/index.js", the form in which a manifest lists it; a second slash
  // would stay.
  if (!wildcard.empty() && wildcard.front() == '/') wildcard.remove_prefix(1);
  return wildcard;
}

void WritePageFile(httpserver::ResponseWriter& w, const Result<std::string>& bytes,
                   std::string_view content_type) {
  // Returns before the headers below are set, so a 404 carries none of them.
  if (!bytes.ok()) {
    w.WriteHeader(404);
    w.Write("").Ignore();
    return;
  }
  w.Header().Set("Content-Type", std::string(content_type));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("Content-Security-Policy", std::string(kPageContentSecurityPolicy));
  w.WriteHeader(200);
  w.Write(*bytes).Ignore();
}

}  // namespace pluvo::service::pluginstore
