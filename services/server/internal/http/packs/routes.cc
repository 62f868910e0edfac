/*
 * Ties the HTTP paths of packs, prompt presets, skills and project pack settings to the handler
 * methods that answer them. Each RegisterRoutes overload copies one handler object and gives the
 * route group a lambda per method and path, which does nothing but forward the request and the
 * writer. The Routes overloads only bind a handler to its RegisterRoutes; paths are added when the
 * route table later calls the bound function with the API groups. Requests then reach the handlers
 * through the copies held in the lambdas, so the handler methods have to be const.
 */
#include "services/server/internal/http/packs/routes.h"

#include <utility>

namespace pluvo::http::packs {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const PromptPacks& handler) {
  // Each lambda captures p by value, so a route owns its own handler copy and does not depend on
  // the caller's object, which handler merely refers to. Capturing by reference would leave the
  // routes with a dangling local once this function returns.
  const PromptPacks p = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/packs", [p](Request& req, ResponseWriter& w) { p.HandleListPacks(req, w); });
  api.Post("/packs", [p](Request& req, ResponseWriter& w) { p.HandleCreatePack(req, w); });
  // Import and the resource upload further down pass route options: each sets its own body_limit
  // and marks the route with receives_body. The other pack routes pass none and get the group's
  // defaults, so a new route that takes large bodies needs its options spelled out here.
  api.Post("/packs/import", [p](Request& req, ResponseWriter& w) { p.HandleImportPack(req, w); },
           {.body_limit = kMaxPackImportBodyBytes, .receives_body = true});
  // "import" and "install" stand where other paths have :id. No POST route is registered on plain
  // /packs/:id, so these two fixed words do not compete with a parameter for the same method.
  api.Post("/packs/install", [p](Request& req, ResponseWriter& w) { p.HandleInstallPack(req, w); });
  api.Post("/packs/:id/fork", [p](Request& req, ResponseWriter& w) { p.HandleForkPack(req, w); });
  api.Get("/packs/:id/contents",
          [p](Request& req, ResponseWriter& w) { p.HandleGetPackContents(req, w); });
  api.Put("/packs/:id/contents",
          [p](Request& req, ResponseWriter& w) { p.HandlePutPackContents(req, w); });
  api.Post("/packs/:id/categories",
           [p](Request& req, ResponseWriter& w) { p.HandleCreatePackCategory(req, w); });
  api.Put("/packs/:id/categories/:categoryId",
          [p](Request& req, ResponseWriter& w) { p.HandleUpdatePackCategory(req, w); });
  api.Delete("/packs/:id/categories/:categoryId",
             [p](Request& req, ResponseWriter& w) { p.HandleDeletePackCategory(req, w); });
  api.Post("/packs/:id/entries/copy",
           [p](Request& req, ResponseWriter& w) { p.HandleCopyPackEntries(req, w); });
  api.Post("/packs/:id/entries",
           [p](Request& req, ResponseWriter& w) { p.HandleCreatePackEntry(req, w); });
  // The entry paths name the pack only, so nothing in the path tells which entry is meant; the
  // handler has to take that from the rest of the request. Categories and resources differ: they
  // carry their own id as a path segment.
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
  api.Post("/packs/:id/reset", [p](Request& req, ResponseWriter& w) { p.HandleResetPack(req, w); });
  api.Patch("/packs/:id", [p](Request& req, ResponseWriter& w) { p.HandlePatchPack(req, w); });
  api.Delete("/packs/:id", [p](Request& req, ResponseWriter& w) { p.HandleDeletePack(req, w); });

  api.Post("/packs/:id/resources",
           [p](Request& req, ResponseWriter& w) { p.HandleUploadPackResource(req, w); },
           {.body_limit = kMaxPackResourceBodyBytes, .receives_body = true});
  api.Get("/packs/:id/resources/:resourceId",
          [p](Request& req, ResponseWriter& w) { p.HandleGetPackResource(req, w); });
  // Two reads exist for one resource: the path ending in the id and the one ending in /content go
  // to different handlers, so a change to one answer leaves the other alone.
  api.Get("/packs/:id/resources/:resourceId/content",
          [p](Request& req, ResponseWriter& w) { p.HandlePackResourceContent(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const PromptLibrary& handler) {
  const PromptLibrary l = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/prompt-categories",
          [l](Request& req, ResponseWriter& w) { l.HandleListCategories(req, w); });
  api.Post("/prompt-categories",
           [l](Request& req, ResponseWriter& w) { l.HandlePostCategory(req, w); });
  api.Get("/prompt-presets", [l](Request& req, ResponseWriter& w) { l.HandleListPrompts(req, w); });
  api.Post("/prompt-presets", [l](Request& req, ResponseWriter& w) { l.HandlePostPrompt(req, w); });
  api.Get("/prompt-presets/:id",
          [l](Request& req, ResponseWriter& w) { l.HandleGetPrompt(req, w); });
  // Reading a preset for use has its own handler, separate from the plain GET on the same id.
  api.Get("/prompt-presets/:id/use",
          [l](Request& req, ResponseWriter& w) { l.HandleGetPromptForUse(req, w); });
  api.Put("/prompt-presets/:id",
          [l](Request& req, ResponseWriter& w) { l.HandlePutPrompt(req, w); });
  api.Post("/prompt-presets/:id/reset",
           [l](Request& req, ResponseWriter& w) { l.HandleResetPrompt(req, w); });
  api.Delete("/prompt-presets/:id",
             [l](Request& req, ResponseWriter& w) { l.HandleDeletePrompt(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const Skills& handler) {
  const Skills s = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/skills", [s](Request& req, ResponseWriter& w) { s.HandleListSkills(req, w); });
  api.Post("/skills", [s](Request& req, ResponseWriter& w) { s.HandlePostSkill(req, w); });
  // The segment name is part of the contract with the handlers: they call req.Param("name"), so
  // renaming :name here without changing them breaks the lookup. For /skills/demo the parameter is
  // "demo".
  api.Get("/skills/:name", [s](Request& req, ResponseWriter& w) { s.HandleGetSkill(req, w); });
  api.Put("/skills/:name", [s](Request& req, ResponseWriter& w) { s.HandlePutSkill(req, w); });
  // POST on a named skill exists only for reset. Creation goes to POST /skills, where the name
  // comes from the JSON body instead of the path.
  api.Post("/skills/:name/reset",
           [s](Request& req, ResponseWriter& w) { s.HandleResetSkill(req, w); });
  api.Delete("/skills/:name",
             [s](Request& req, ResponseWriter& w) { s.HandleDeleteSkill(req, w); });
}

// Only GET routes are added, since PiSkillService offers Get and List and no way to write.
void RegisterRoutes(routes::APIGroups& groups, const PiSkills& handler) {
  const PiSkills p = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/pi-skills", [p](Request& req, ResponseWriter& w) { p.HandleListPiSkills(req, w); });
  api.Get("/pi-skills/:id", [p](Request& req, ResponseWriter& w) { p.HandleGetPiSkill(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const ProjectPromptPacks& handler) {
  const ProjectPromptPacks pp = handler;
  // These two go on groups.project, not groups.api, so the path here is just the tail: the group
  // supplies the part with the project id in front of it.
  groups.project.Get("/prompt-packs",
                     [pp](Request& req, ResponseWriter& w) { pp.HandleGet(req, w); });
  groups.project.Put("/prompt-packs",
                     [pp](Request& req, ResponseWriter& w) { pp.HandlePut(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(PromptPacks handler) {
  // The address of an overloaded function fits five signatures, so the handler type cannot be
  // deduced from it. The explicit template argument settles which one is bound, and a new handler
  // type needs both its own RegisterRoutes and its own Routes.
  return routes::BindRoutes<PromptPacks>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(PromptLibrary handler) {
  return routes::BindRoutes<PromptLibrary>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(Skills handler) {
  return routes::BindRoutes<Skills>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(PiSkills handler) {
  return routes::BindRoutes<PiSkills>(&RegisterRoutes, std::move(handler));
}

// The handler arrives by value and is moved into the binding, so the caller may pass a temporary
// such as the result of a New function.
routes::FeatureRoutes Routes(ProjectPromptPacks handler) {
  return routes::BindRoutes<ProjectPromptPacks>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::packs
