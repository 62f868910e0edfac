/*
 * Decides from the media type and the caller's wish whether stored bytes are shown inline or
 * offered as a sandboxed download. The type is matched against a list of what is allowed, so an
 * unknown or empty one ends up as a download.
 */
#include "services/server/internal/http/response/user_content.h"

#include <array>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/platform/fsutil/mime.h"

namespace pluvo::http::response {

bool SafeInlineMediaType(std::string_view media_type) {
  const std::string type = platform::fsutil::NormalizeMIMEType(media_type);
  static constexpr std::array<std::string_view, 9> kImages = {
      "image/png",  "image/jpeg", "image/gif",    "image/webp",
      "image/avif", "image/bmp",  "image/x-icon", "image/vnd.microsoft.icon",
      "text/plain"};
  for (std::string_view safe : kImages) {
    if (type == safe) return true;
  }
  // The slash belongs to the prefix, so only the whole top-level type matches. SVG is neither
  // listed above nor matched here.
  return strings::HasPrefix(type, "audio/") || strings::HasPrefix(type, "video/");
}

void SetUserContentHeaders(httpserver::ResponseWriter& w, std::string_view media_type,
                           std::string_view filename, bool inline_wanted) {
  // Set before the branch, so that both kinds of answer carry it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (inline_wanted && SafeInlineMediaType(media_type)) {
    w.Header().Set("Content-Disposition", ContentDispositionWithFilename("inline", filename));
    return;
  }
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
  w.Header().Set("Content-Disposition", ContentDispositionWithFilename("attachment", filename));
}

}  // namespace pluvo::http::response
