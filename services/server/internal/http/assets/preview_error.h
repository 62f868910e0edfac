// The error answer of thumbnails, posters and cloud redirects: never cached, and a status
// per cause so that a client can tell a busy library (retry soon) from a missing or
// unusable asset.
//
//   if (err) return PreviewError(req, w, err);
#pragma once

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::assets {

void PreviewError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);

}  // namespace pluvo::http::assets
