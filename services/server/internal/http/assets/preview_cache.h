// Validators and cache rules of preview answers (thumbnails, originals served in their
// place, posters). A client that names a version in "?v=" may keep the answer a while;
// without one it must ask again each time, cheaply through its validators.
//
//   w.Header().Set("Cache-Control", PreviewCacheControl(req));
//   if (ImageThumbnailNotModified(&req, etag, mtime)) { w.WriteHeader(304); return; }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/time_text.h"
#include "packages/httpserver/request.h"

namespace pluvo::http::assets {

// "private, max-age=300" with a non-empty "v" query value, else
// "private, max-age=0, must-revalidate".
[[nodiscard]] std::string PreviewCacheControl(const httpserver::Request& req);

// If-None-Match alone decides when present ("*", or the tag with or without "W/");
// otherwise If-Modified-Since in any of the three HTTP date forms, compared in whole
// seconds. A missing request is never "not modified".
[[nodiscard]] bool ImageThumbnailNotModified(const httpserver::Request* req, std::string_view etag,
                                             const Time& modified);

// An HTTP date in the preferred form, the RFC 850 form or the asctime form, tried in that
// order; always GMT.
[[nodiscard]] std::optional<Time> ParseHTTPDateAnyForm(std::string_view text);

}  // namespace pluvo::http::assets
