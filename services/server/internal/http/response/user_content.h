// Headers for bytes that come from user data (assets, attachments, imported files):
// browsers never sniff them, and only media types known to be harmless may show inline;
// anything else is sandboxed and offered as a download, so a stored page cannot run
// script with the server's origin.
//
//   SetUserContentHeaders(w, "image/png", "cover.png", /*inline_wanted=*/true);
#pragma once

#include <string_view>

#include "packages/httpserver/response_writer.h"

namespace pluvo::http::response {

// Raster images, audio, video and plain text: shown inline without risk.
bool SafeInlineMediaType(std::string_view media_type);

// Sets X-Content-Type-Options, and Content-Disposition inline for a safe media type the
// caller wants inline, else Content-Security-Policy "sandbox; default-src 'none'" and
// Content-Disposition attachment. The file name, when given, goes into the disposition.
void SetUserContentHeaders(httpserver::ResponseWriter& w, std::string_view media_type,
                           std::string_view filename, bool inline_wanted);

}  // namespace pluvo::http::response
