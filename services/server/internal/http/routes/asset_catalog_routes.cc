// The asset-catalog table: the reopen route of the API group, then the library routes of
// the group "/asset-catalog". Only the unlink route names a project in its path, so it is
// the only one the API group's read-only guard stops for an older project.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterAssetCatalogRoutes(httpserver::RouteGroup& api, const Handlers& handlers) {
  // Without the handler group nothing is added, the reopen route included, although that one lies
  // outside "/asset-catalog".
  if (!handlers.asset_catalog) return;
  const assets::AssetCatalog c = *handlers.asset_catalog;
  // The literal "reopen" stands where the project group has :projectId. The route is added to the
  // API group, so its pattern binds no project parameter.
  api.Post("/projects/reopen", [c](Request& req, ResponseWriter& w) { c.ReopenProject(req, w); });

  // The group puts its prefix before each path below: "/assets/:id" answers at
  // "/api/v1/asset-catalog/assets/a1" for asset a1.
  httpserver::RouteGroup g = api.Group("/asset-catalog");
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
  // DELETE on ".../assets/a1/projects/p1" reaches this method with both ids, while DELETE on
  // ".../assets/a1" goes to Trash, so dropping the tail of the path changes the operation.
  g.Delete("/assets/:id/projects/:projectId",
           [c](Request& req, ResponseWriter& w) { c.RemoveLibraryProject(req, w); });
  g.Delete("/assets/:id", [c](Request& req, ResponseWriter& w) { c.Trash(req, w); });
  g.Post("/assets/:id/move", [c](Request& req, ResponseWriter& w) { c.Move(req, w); });
  g.Post("/assets/:id/restore", [c](Request& req, ResponseWriter& w) { c.Restore(req, w); });
  g.Post("/assets/:id/relink", [c](Request& req, ResponseWriter& w) { c.Relink(req, w); });
  // The path holds just the asset's id, so the handler has to take the destination project from
  // elsewhere in the request.
  g.Post("/assets/:id/copy-to-project",
         [c](Request& req, ResponseWriter& w) { c.CopyToProject(req, w); });
  g.Get("/folders", [c](Request& req, ResponseWriter& w) { c.Folders(req, w); });
  g.Get("/layout", [c](Request& req, ResponseWriter& w) { c.Layout(req, w); });
  g.Post("/folders", [c](Request& req, ResponseWriter& w) { c.CreateFolder(req, w); });
  // The meaning of :id follows the segment before it: a folder here, an asset under "/assets", an
  // operation under "/operations".
  g.Patch("/folders/:id", [c](Request& req, ResponseWriter& w) { c.RenameFolder(req, w); });
  g.Delete("/folders/:id", [c](Request& req, ResponseWriter& w) { c.DeleteLibraryFolder(req, w); });
  // The size limit comes from the handler package's constant, so change it there. Designated
  // initialisers must keep the order in which the options declare their fields.
  g.Post("/imports", [c](Request& req, ResponseWriter& w) { c.Import(req, w); },
         {.body_limit = assets::kMaxImportBodyBytes, .receives_body = true});
  g.Get("/operations/:id", [c](Request& req, ResponseWriter& w) { c.Operation(req, w); });
}

}  // namespace pluvo::http::routes::internal
