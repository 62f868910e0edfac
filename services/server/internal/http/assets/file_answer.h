// The answer of the asset routes that send a file from disk: its bytes with validators and
// byte ranges. The file is opened before it is looked at, so that what is checked is what
// is sent, and non-blocking, so that a FIFO in its place cannot hold the request.
//
//   ServeLocalFile(req, w, lease->path, asset.mime_type, [&](const Error& err) {
//     response::Error(req, w, 404, kNotFound);
//   });
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::assets {

// Sends the open regular file fd, which st describes, as content_type; the caller has set
// the other headers. A failure is added to the request, and answered with 500 when nothing
// was sent yet.
void ServeOpenFile(httpserver::Request& req, httpserver::ResponseWriter& w, int fd,
                   const struct stat& st, const std::string& content_type);

// Opens the file at path and sends it as ServeOpenFile does. A failure before the answer
// began (no such file, or no regular one) goes to failed instead.
void ServeLocalFile(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const std::string& path, const std::string& content_type,
                    const std::function<void(const Error&)>& failed);

}  // namespace pluvo::http::assets
