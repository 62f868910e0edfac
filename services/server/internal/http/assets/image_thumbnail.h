// The answer of the image thumbnail routes (media assets and project assets): the cached
// JPEG thumbnail with its validators and cache rules, or, for image types previews cannot
// decode (SVG, HEIC, AVIF, ...), the original file, sandboxed. Decodable types that fail
// to decode are refused rather than served raw.
//
//   ServeImageThumbnail(req, w, thumbs.get(), leased_path, asset.mime_type, asset.filename,
//                       asset.id + "-thumbnail.jpg");
#pragma once

#include <string>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace pluvo::http::assets {

// The MIME types (normalised) the thumbnail decoders handle.
[[nodiscard]] bool DecodableImageType(std::string_view mime_type);

// Writes the whole answer. The thumbnail lease is held until the file has been written.
// Without a service: 500 "internal error".
void ServeImageThumbnail(httpserver::Request& req, httpserver::ResponseWriter& w,
                         service::imagepreview::Service* thumbnails, const std::string& source_path,
                         std::string_view mime_type, std::string_view original_filename,
                         std::string_view thumbnail_filename);

// Writes the original file inline with its own type, never sniffed and sandboxed.
void ServeOriginalImageFallback(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const std::string& source_path, std::string_view mime_type,
                                std::string_view original_filename);

}  // namespace pluvo::http::assets
