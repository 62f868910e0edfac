// MediaAssets: the handlers of the media routes, /api/v1/media-assets and the same routes
// in a project's group, over the media facade: lists, uploads, content, image thumbnails,
// video posters, renames, the refused delete and (project group only) frame captures.
// Each project handler runs its root handler; only the list, the upload and the capture
// read the project id.
//
//   MediaAssets group = NewMediaAssets(media, thumbnails);
//   api.Get("/media-assets/:assetId/poster",
//           [group](auto& req, auto& w) { group.HandleMediaAssetPoster(req, w); });
#pragma once

#include <memory>
#include <string>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::http::assets {

// The file of an upload, and the room its form may take around it.
inline constexpr int64_t kMaxMediaUploadBytes = 200ll * 1024 * 1024;
inline constexpr size_t kMediaUploadFramingBytes = 64 * 1024;

class MediaAssets {
 public:
  MediaAssets(std::shared_ptr<const service::media::MediaAssets> media,
              std::shared_ptr<service::imagepreview::Service> thumbnails)
      : media_(std::move(media)), thumbnails_(std::move(thumbnails)) {}

  void HandleMediaAssets(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUploadMediaAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleMediaAssetContent(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleMediaAssetThumbnail(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleMediaAssetPoster(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdateMediaAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteMediaAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  void HandleProjectMediaAssets(httpserver::Request& req, httpserver::ResponseWriter& w) const {
    HandleMediaAssets(req, w);
  }
  void HandleUploadProjectMediaAsset(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
    HandleUploadMediaAsset(req, w);
  }
  void HandleCaptureProjectVideoFrame(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleProjectMediaAssetContent(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const {
    HandleMediaAssetContent(req, w);
  }
  void HandleProjectMediaAssetThumbnail(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
    HandleMediaAssetThumbnail(req, w);
  }
  void HandleProjectMediaAssetPoster(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
    HandleMediaAssetPoster(req, w);
  }
  void HandleUpdateProjectMediaAsset(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
    HandleUpdateMediaAsset(req, w);
  }
  void HandleDeleteProjectMediaAsset(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
    HandleDeleteMediaAsset(req, w);
  }

 private:
  // Answers a 307 to the object store's signed address (or the error) and returns true;
  // false for local content, which the caller serves.
  bool RedirectCloud(httpserver::Request& req, httpserver::ResponseWriter& w, bool cover,
                     const std::string& content_type, const std::string& filename,
                     const service::media::MediaAsset& asset) const;

  std::shared_ptr<const service::media::MediaAssets> media_;
  std::shared_ptr<service::imagepreview::Service> thumbnails_;
};

// The thumbnail service is optional. Uploads are staged by the media facade's library.
[[nodiscard]] MediaAssets NewMediaAssets(
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<service::imagepreview::Service> thumbnails = nullptr);

// Empty, or an absolute http(s) address of at most 4096 bytes with a host and no user.
[[nodiscard]] bool ValidBrowserSourceURL(std::string_view url);

}  // namespace pluvo::http::assets
