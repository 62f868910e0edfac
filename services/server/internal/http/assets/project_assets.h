// ProjectAssets: the handlers of a project's reference assets, /api/v1/projects/:projectId
// /assets: the list, the file (never sniffed, sandboxed, text and binary as downloads),
// the image thumbnail, and the refused update and delete (the reference library is
// read-only).
//
//   ProjectAssets group = NewProjectAssets(service, thumbnails);
//   project.Get("/assets", [group](auto& req, auto& w) { group.HandleProjectAssets(req, w); });
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/project_assets.h"

namespace pluvo::http::assets {

class ProjectAssets {
 public:
  ProjectAssets(std::shared_ptr<const service::media::ProjectAssets> service,
                std::shared_ptr<service::imagepreview::Service> thumbnails)
      : service_(std::move(service)), thumbnails_(std::move(thumbnails)) {}

  void HandleProjectAssets(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleProjectAssetContent(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleProjectAssetThumbnail(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdateProjectAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteProjectAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::media::ProjectAssets> service_;
  std::shared_ptr<service::imagepreview::Service> thumbnails_;
};

// thumbnails may be null: the thumbnail route then answers 500.
[[nodiscard]] ProjectAssets NewProjectAssets(
    std::shared_ptr<const service::media::ProjectAssets> service,
    std::shared_ptr<service::imagepreview::Service> thumbnails);

// 503 for the library's read-only error; 400 for messages naming a missing, empty or
// oversized value, a file name or a missing folder; else 500.
[[nodiscard]] int ProjectAssetErrorStatus(const Error& err);

}  // namespace pluvo::http::assets
