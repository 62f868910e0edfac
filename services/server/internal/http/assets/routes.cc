/*
 * Binds the URL paths of four handler groups to their methods. Each RegisterRoutes overload copies
 * its handler and adds one lambda per route to the API group, the project group or a subgroup; a
 * lambda only passes the request and writer on. Each Routes overload packs a handler together with
 * its matching RegisterRoutes into a FeatureRoutes value, which the route table calls later with
 * the actual groups. Paths are relative to their group, so the same text can lead to different
 * handlers.
 */
#include "services/server/internal/http/assets/routes.h"

#include <utility>

namespace pluvo::http::assets {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const BrowserDownloads& handler) {
  // The lambdas capture this copy by value because the routes are called long after this function
  // has returned. Capturing the copy or the parameter by reference would leave them pointing at an
  // object that is gone. The other overloads follow the same pattern.
  const BrowserDownloads b = handler;
  httpserver::RouteGroup& api = groups.api;
  // The transfer carries a file in its body, which receives_body tells the router. The remaining
  // routes of this group are registered without the option.
  api.Put("/desktop-transfers/:id",
          [b](Request& req, ResponseWriter& w) { b.HandleTransfer(req, w); },
          {.receives_body = true});
  api.Get("/browser-downloads", [b](Request& req, ResponseWriter& w) { b.HandleList(req, w); });
  api.Put("/browser-downloads/:id",
          [b](Request& req, ResponseWriter& w) { b.HandlePrepare(req, w); });
  // Import has a path of its own below the id because PUT on the id is already taken by the
  // preparation step.
  api.Post("/browser-downloads/:id/import",
           [b](Request& req, ResponseWriter& w) { b.HandleImport(req, w); });
  api.Delete("/browser-downloads/:id",
             [b](Request& req, ResponseWriter& w) { b.HandleDelete(req, w); });
}

// The reopen route of the API group, then the library routes of the group "/asset-catalog".
// Only the unlink route names a project in its path, so it is the only one the API group's
// read-only guard stops for an older project.
void RegisterRoutes(routes::APIGroups& groups, const AssetCatalog& handler) {
  const AssetCatalog c = handler;
  // This path lies outside "/asset-catalog", so it has to go on the API group itself; on the
  // subgroup below it would get that prefix in front.
  groups.api.Post("/projects/reopen",
                  [c](Request& req, ResponseWriter& w) { c.ReopenProject(req, w); });

  // The subgroup puts its prefix before each path that follows: "/assets/:id/cover" on g is served
  // as /api/v1/asset-catalog/assets/:id/cover.
  httpserver::RouteGroup g = groups.api.Group("/asset-catalog");
  g.Get("/capabilities", [c](Request& req, ResponseWriter& w) { c.Capabilities(req, w); });
  g.Get("/assets", [c](Request& req, ResponseWriter& w) { c.List(req, w); });
  g.Get("/selectable-assets", [c](Request& req, ResponseWriter& w) { c.Selectable(req, w); });
  g.Get("/entries", [c](Request& req, ResponseWriter& w) { c.Entries(req, w); });
  g.Post("/use", [c](Request& req, ResponseWriter& w) { c.Use(req, w); });
  g.Get("/assets/:id", [c](Request& req, ResponseWriter& w) { c.Detail(req, w); });
  g.Get("/assets/:id/analysis", [c](Request& req, ResponseWriter& w) { c.Analysis(req, w); });
  g.Get("/assets/:id/content", [c](Request& req, ResponseWriter& w) { c.LibraryContent(req, w); });
  g.Get("/assets/:id/cover", [c](Request& req, ResponseWriter& w) { c.LibraryCover(req, w); });
  g.Patch("/assets/:id", [c](Request& req, ResponseWriter& w) { c.Update(req, w); });
  // This unlinks an asset from one project. The DELETE below is the same path without its last two
  // segments and goes to Trash, so a client that drops the project part acts on the asset as a
  // whole.
  g.Delete("/assets/:id/projects/:projectId",
           [c](Request& req, ResponseWriter& w) { c.RemoveLibraryProject(req, w); });
  g.Delete("/assets/:id", [c](Request& req, ResponseWriter& w) { c.Trash(req, w); });
  // Actions that are not a plain read, change or removal of the asset are POSTs with the verb as
  // the last segment, which keeps them apart from the PATCH and DELETE on the same id.
  g.Post("/assets/:id/move", [c](Request& req, ResponseWriter& w) { c.Move(req, w); });
  g.Post("/assets/:id/restore", [c](Request& req, ResponseWriter& w) { c.Restore(req, w); });
  g.Post("/assets/:id/relink", [c](Request& req, ResponseWriter& w) { c.Relink(req, w); });
  g.Post("/assets/:id/copy-to-project",
         [c](Request& req, ResponseWriter& w) { c.CopyToProject(req, w); });
  g.Get("/folders", [c](Request& req, ResponseWriter& w) { c.Folders(req, w); });
  g.Get("/layout", [c](Request& req, ResponseWriter& w) { c.Layout(req, w); });
  g.Post("/folders", [c](Request& req, ResponseWriter& w) { c.CreateFolder(req, w); });
  g.Patch("/folders/:id", [c](Request& req, ResponseWriter& w) { c.RenameFolder(req, w); });
  g.Delete("/folders/:id", [c](Request& req, ResponseWriter& w) { c.DeleteLibraryFolder(req, w); });
  // An import brings the file itself, so this route sets its own body limit besides receives_body.
  // It is the only one in these groups to do so; an upload limit changed in kMaxImportBodyBytes
  // does not affect the media uploads below.
  g.Post("/imports", [c](Request& req, ResponseWriter& w) { c.Import(req, w); },
         {.body_limit = kMaxImportBodyBytes, .receives_body = true});
  g.Get("/operations/:id", [c](Request& req, ResponseWriter& w) { c.Operation(req, w); });
}

// The media library of the workspace on the API group and of one project.
void RegisterRoutes(routes::APIGroups& groups, const MediaAssets& handler) {
  const MediaAssets m = handler;
  // Routes on this group work on the workspace's library and name no project.
  httpserver::RouteGroup& api = groups.api;
  api.Get("/media-assets", [m](Request& req, ResponseWriter& w) { m.HandleMediaAssets(req, w); });
  api.Post("/media-assets",
           [m](Request& req, ResponseWriter& w) { m.HandleUploadMediaAsset(req, w); },
           {.receives_body = true});
  api.Get("/media-assets/:assetId/content",
          [m](Request& req, ResponseWriter& w) { m.HandleMediaAssetContent(req, w); });
  api.Get("/media-assets/:assetId/thumbnail",
          [m](Request& req, ResponseWriter& w) { m.HandleMediaAssetThumbnail(req, w); });
  api.Get("/media-assets/:assetId/poster",
          [m](Request& req, ResponseWriter& w) { m.HandleMediaAssetPoster(req, w); });
  api.Put("/media-assets/:assetId",
          [m](Request& req, ResponseWriter& w) { m.HandleUpdateMediaAsset(req, w); });
  api.Delete("/media-assets/:assetId",
             [m](Request& req, ResponseWriter& w) { m.HandleDeleteMediaAsset(req, w); });
  // The paths repeat those above but sit below a project: "/media-assets" here is
  // /api/v1/projects/demo/media-assets for the project "demo". They lead to separate Project
  // handlers, so a change to a workspace route usually needs its counterpart here.
  httpserver::RouteGroup& project = groups.project;
  project.Get("/media-assets",
              [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssets(req, w); });
  project.Post("/media-assets",
               [m](Request& req, ResponseWriter& w) { m.HandleUploadProjectMediaAsset(req, w); },
               {.receives_body = true});
  // Capturing a frame exists only for a project; the API group has no such route.
  project.Post("/media-assets/:assetId/frames",
               [m](Request& req, ResponseWriter& w) { m.HandleCaptureProjectVideoFrame(req, w); });
  project.Get("/media-assets/:assetId/content",
              [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssetContent(req, w); });
  project.Get("/media-assets/:assetId/thumbnail",
              [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssetThumbnail(req, w); });
  project.Get("/media-assets/:assetId/poster",
              [m](Request& req, ResponseWriter& w) { m.HandleProjectMediaAssetPoster(req, w); });
  project.Put("/media-assets/:assetId",
              [m](Request& req, ResponseWriter& w) { m.HandleUpdateProjectMediaAsset(req, w); });
  project.Delete("/media-assets/:assetId",
                 [m](Request& req, ResponseWriter& w) { m.HandleDeleteProjectMediaAsset(req, w); });
}

// A project's reference assets.
void RegisterRoutes(routes::APIGroups& groups, const ProjectAssets& handler) {
  const ProjectAssets a = handler;
  httpserver::RouteGroup& project = groups.project;
  // No POST is registered, so references cannot be created through this group. For the project
  // "demo" the listing is /api/v1/projects/demo/assets.
  project.Get("/assets", [a](Request& req, ResponseWriter& w) { a.HandleProjectAssets(req, w); });
  project.Get("/assets/:assetId/content",
              [a](Request& req, ResponseWriter& w) { a.HandleProjectAssetContent(req, w); });
  project.Get("/assets/:assetId/thumbnail",
              [a](Request& req, ResponseWriter& w) { a.HandleProjectAssetThumbnail(req, w); });
  // Update and delete stay registered although the asset library may be read-only: the handlers
  // then answer 503 with a reason, where a missing route would look like a wrong address.
  project.Put("/assets/:assetId",
              [a](Request& req, ResponseWriter& w) { a.HandleUpdateProjectAsset(req, w); });
  project.Delete("/assets/:assetId",
                 [a](Request& req, ResponseWriter& w) { a.HandleDeleteProjectAsset(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(AssetCatalog handler) {
  // The handler is taken by value and moved on, so the FeatureRoutes value owns it and the caller
  // need not keep its own. The explicit template argument picks the overload, since the bare name
  // RegisterRoutes stands for four functions.
  return routes::BindRoutes<AssetCatalog>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(MediaAssets handler) {
  return routes::BindRoutes<MediaAssets>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(ProjectAssets handler) {
  return routes::BindRoutes<ProjectAssets>(&RegisterRoutes, std::move(handler));
}

// A further handler group needs the same pair: a RegisterRoutes overload for its type and a Routes
// function naming that type. Nothing is registered until the result is put into the feature routes
// and the table is built.
routes::FeatureRoutes Routes(BrowserDownloads handler) {
  return routes::BindRoutes<BrowserDownloads>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::assets
