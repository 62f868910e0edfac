/*
 * Sets how long a preview may be cached and decides whether the client's copy is still current.
 * ImageThumbnailNotModified looks at the entity tags first and turns to ParseHTTPDateAnyForm only
 * when none were sent. The functions share no state.
 */
#include "services/server/internal/http/assets/preview_cache.h"

#include <ctime>

#include "packages/base/strings.h"

namespace pluvo::http::assets {

std::string PreviewCacheControl(const httpserver::Request& req) {
  return req.Query("v").empty() ? "private, max-age=0, must-revalidate" : "private, max-age=300";
}

std::optional<Time> ParseHTTPDateAnyForm(std::string_view text) {
  std::string value(text);
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(value.c_str(), form, &tm);
    // Text left over after a match also rejects the form, so a date followed by "+1" is no date.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    time_t seconds = ::timegm(&tm);
    return Time::FromUnix(static_cast<int64_t>(seconds));
  }
  return std::nullopt;
}

bool ImageThumbnailNotModified(const httpserver::Request* req, std::string_view etag,
                               const Time& modified) {
  if (req == nullptr) return false;
  std::string if_none_match(strings::TrimSpace(req->Header().Get("If-None-Match")));
  if (!if_none_match.empty()) {
    for (std::string_view item : strings::Split(if_none_match, ",")) {
      item = strings::TrimSpace(item);
      if (item == "*") return true;
      if (strings::HasPrefix(item, "W/")) item.remove_prefix(2);
      if (item == etag) return true;
    }
    // No tag matched: the date is not consulted, even if it would agree.
    return false;
  }
  std::string since(strings::TrimSpace(req->Header().Get("If-Modified-Since")));
  if (since.empty()) return false;
  std::optional<Time> parsed = ParseHTTPDateAnyForm(since);
  if (!parsed) return false;
  return modified.Unix() <= parsed->Unix();
}

}  // namespace pluvo::http::assets
