// The project group's own routes: the project's media and reference asset routes; then the
// generation, workspace and agent routes of the project.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterProjectRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (handlers.media_assets) {
    const assets::MediaAssets m = *handlers.media_assets;
    project.Get("/media-assets",
                [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssets(req, w); });
    project.Post("/media-assets",
                 [m](Request& req, ResponseWriter& w) { m.HandleUploadProjectMediaAsset(req, w); },
                 {.receives_body = true});
    project.Post("/media-assets/:assetId/frames", [m](Request& req, ResponseWriter& w) {
      m.HandleCaptureProjectVideoFrame(req, w);
    });
    project.Get("/media-assets/:assetId/content",
                [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssetContent(req, w); });
    project.Get("/media-assets/:assetId/thumbnail", [m](Request& req, ResponseWriter& w) {
      m.HandleProjectMediaAssetThumbnail(req, w);
    });
    project.Get("/media-assets/:assetId/poster",
                [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssetPoster(req, w); });
    project.Put("/media-assets/:assetId",
                [m](Request& req, ResponseWriter& w) { m.HandleUpdateProjectMediaAsset(req, w); });
    project.Delete("/media-assets/:assetId", [m](Request& req, ResponseWriter& w) {
      m.HandleDeleteProjectMediaAsset(req, w);
    });
  }
  if (handlers.project_assets) {
    const assets::ProjectAssets a = *handlers.project_assets;
    project.Get("/assets", [a](Request& req, ResponseWriter& w) { a.HandleProjectAssets(req, w); });
    project.Get("/assets/:assetId/content",
                [a](Request& req, ResponseWriter& w) { a.HandleProjectAssetContent(req, w); });
    project.Get("/assets/:assetId/thumbnail",
                [a](Request& req, ResponseWriter& w) { a.HandleProjectAssetThumbnail(req, w); });
    project.Put("/assets/:assetId",
                [a](Request& req, ResponseWriter& w) { a.HandleUpdateProjectAsset(req, w); });
    project.Delete("/assets/:assetId",
                   [a](Request& req, ResponseWriter& w) { a.HandleDeleteProjectAsset(req, w); });
  }
  RegisterProjectGenerationRoutes(project, handlers);
  RegisterWorkspaceRoutes(project, handlers);
  RegisterAgentRoutes(project, handlers);
  RegisterProjectGenerationNotificationRoutes(project, handlers);
}

}  // namespace pluvo::http::routes::internal
