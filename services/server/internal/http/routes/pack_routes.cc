// The prompt-pack table of the API group: the packs, their contents, categories and
// entries, export, reset and the resource routes, all of one handler group. None names a
// project, so the read-only guard lets them all pass.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterPackRoutes(httpserver::RouteGroup& api, const Handlers& handlers) {
  // An absent handler group leaves the API without any pack route. When it is present, each lambda
  // below keeps its own copy of it, so none refers back to the bag.
  if (!handlers.prompt_packs) return;
  const packs::PromptPacks p = *handlers.prompt_packs;
  api.Get("/packs", [p](Request& req, ResponseWriter& w) { p.HandleListPacks(req, w); });
  api.Post("/packs", [p](Request& req, ResponseWriter& w) { p.HandleCreatePack(req, w); });
  // "import" and "install" sit where other routes have :id. That is unambiguous because the bare
  // "/packs/:id" is registered for PATCH and DELETE but not for POST; a POST route there would
  // overlap with both.
  api.Post("/packs/import", [p](Request& req, ResponseWriter& w) { p.HandleImportPack(req, w); },
           {.body_limit = packs::kMaxPackImportBodyBytes, .receives_body = true});
  api.Post("/packs/install", [p](Request& req, ResponseWriter& w) { p.HandleInstallPack(req, w); });
  api.Post("/packs/:id/fork", [p](Request& req, ResponseWriter& w) { p.HandleForkPack(req, w); });
  api.Get("/packs/:id/contents",
          [p](Request& req, ResponseWriter& w) { p.HandleGetPackContents(req, w); });
  api.Put("/packs/:id/contents",
          [p](Request& req, ResponseWriter& w) { p.HandlePutPackContents(req, w); });
  api.Post("/packs/:id/categories",
           [p](Request& req, ResponseWriter& w) { p.HandleCreatePackCategory(req, w); });
  // A category is addressed by its own path parameter, unlike an entry, whose routes below name
  // just the pack.
  api.Put("/packs/:id/categories/:categoryId",
          [p](Request& req, ResponseWriter& w) { p.HandleUpdatePackCategory(req, w); });
  api.Delete("/packs/:id/categories/:categoryId",
             [p](Request& req, ResponseWriter& w) { p.HandleDeletePackCategory(req, w); });
  api.Post("/packs/:id/entries/copy",
           [p](Request& req, ResponseWriter& w) { p.HandleCopyPackEntries(req, w); });
  api.Post("/packs/:id/entries",
           [p](Request& req, ResponseWriter& w) { p.HandleCreatePackEntry(req, w); });
  // No entry id appears in this path, nor in those of reset, detach and remove, so the handler
  // must learn from the rest of the request which entry is meant.
  api.Put("/packs/:id/entries",
          [p](Request& req, ResponseWriter& w) { p.HandlePutPackEntry(req, w); });
  api.Post("/packs/:id/entries/reset",
           [p](Request& req, ResponseWriter& w) { p.HandleResetPackEntry(req, w); });
  api.Post("/packs/:id/entries/detach",
           [p](Request& req, ResponseWriter& w) { p.HandleDetachPackEntry(req, w); });
  api.Post("/packs/:id/entries/remove",
           [p](Request& req, ResponseWriter& w) { p.HandleRemovePackEntry(req, w); });
  api.Get("/packs/:id/export",
          [p](Request& req, ResponseWriter& w) { p.HandleExportPack(req, w); });
  // Resets at the level of the pack; "/packs/:id/entries/reset" above is a separate route with its
  // own method, so the two paths must not be confused.
  api.Post("/packs/:id/reset", [p](Request& req, ResponseWriter& w) { p.HandleResetPack(req, w); });
  api.Patch("/packs/:id", [p](Request& req, ResponseWriter& w) { p.HandlePatchPack(req, w); });
  api.Delete("/packs/:id", [p](Request& req, ResponseWriter& w) { p.HandleDeletePack(req, w); });

  // Uploads have their own limit constant, separate from the one for pack imports, so raising one
  // leaves the other as it is.
  api.Post("/packs/:id/resources",
           [p](Request& req, ResponseWriter& w) { p.HandleUploadPackResource(req, w); },
           {.body_limit = packs::kMaxPackResourceBodyBytes, .receives_body = true});
  // The bare resource path and the one ending in "/content" go to different methods: for pack k1
  // and resource r1, "/packs/k1/resources/r1" calls HandleGetPackResource and
  // "/packs/k1/resources/r1/content" calls HandlePackResourceContent.
  api.Get("/packs/:id/resources/:resourceId",
          [p](Request& req, ResponseWriter& w) { p.HandleGetPackResource(req, w); });
  api.Get("/packs/:id/resources/:resourceId/content",
          [p](Request& req, ResponseWriter& w) { p.HandlePackResourceContent(req, w); });
}

}  // namespace pluvo::http::routes::internal
