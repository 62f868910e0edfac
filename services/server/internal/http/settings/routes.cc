#include "services/server/internal/http/settings/routes.h"

#include <utility>

namespace pluvo::http::settings {

using httpserver::Request;
using httpserver::ResponseWriter;

// The package manager of the model plug-ins, their tool configuration, management and pages.
void RegisterRoutes(routes::APIGroups& groups, const ModelPlugins& handler) {
  const ModelPlugins m = handler;
  groups.root.Get("/plugin-ui/:session/*asset",
                  [m](Request& req, ResponseWriter& w) { m.ServeUIAsset(req, w); });
  httpserver::RouteGroup& api = groups.api;
  httpserver::RouteGroup g = api.Group("/settings/model-plugins");
  g.Get("", [m](Request& req, ResponseWriter& w) { m.HandleList(req, w); });
  g.Get("/catalog", [m](Request& req, ResponseWriter& w) { m.HandleCatalog(req, w); });
  g.Post("/install", [m](Request& req, ResponseWriter& w) { m.HandleInstall(req, w); });
  g.Post("/install-current",
         [m](Request& req, ResponseWriter& w) { m.HandleInstallCurrent(req, w); });
  g.Post("/update", [m](Request& req, ResponseWriter& w) { m.HandleUpdate(req, w); });
  // The import sets its own body limit once its trust header was checked.
  g.Post("/import", [m](Request& req, ResponseWriter& w) { m.HandleImport(req, w); },
         {.receives_body = true});
  g.Post("/:id/activate", [m](Request& req, ResponseWriter& w) { m.HandleActivate(req, w); });
  g.Post("/:id/disable", [m](Request& req, ResponseWriter& w) { m.HandleDisable(req, w); });
  g.Post("/:id/uninstall", [m](Request& req, ResponseWriter& w) { m.HandleUninstall(req, w); });
  g.Post("/:id/reinstall", [m](Request& req, ResponseWriter& w) { m.HandleReinstall(req, w); });
  g.Get("/:id/tool-configuration",
        [m](Request& req, ResponseWriter& w) { m.HandleToolConfiguration(req, w); });
  g.Put("/:id/tool-configuration",
        [m](Request& req, ResponseWriter& w) { m.HandleSaveToolConfiguration(req, w); });
  g.Get("/:id/management", [m](Request& req, ResponseWriter& w) { m.HandleManagement(req, w); });
  g.Post("/:id/ui-session", [m](Request& req, ResponseWriter& w) { m.HandleOpenUI(req, w); });
  g.Put("/:id/ui-session/:session",
        [m](Request& req, ResponseWriter& w) { m.HandleTouchUI(req, w); });
  g.Delete("/:id/ui-session/:session",
           [m](Request& req, ResponseWriter& w) { m.HandleCloseUI(req, w); });
  g.Post("/:id/management",
         [m](Request& req, ResponseWriter& w) { m.HandleManagementAction(req, w); });
  g.Get("/:id/management-operation",
        [m](Request& req, ResponseWriter& w) { m.HandleManagementOperation(req, w); });
  g.Post("/:id/management-operation/cancel",
         [m](Request& req, ResponseWriter& w) { m.HandleCancelManagementOperation(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const ProviderCredentials& handler) {
  const ProviderCredentials p = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Post("/settings/api-keys/:provider/login",
           [p](Request& req, ResponseWriter& w) { p.HandlePostProviderLogin(req, w); });
  api.Post("/settings/api-keys/:provider/login/check",
           [p](Request& req, ResponseWriter& w) { p.HandlePostProviderLoginCheck(req, w); });
  api.Get("/settings/api-keys", [p](Request& req, ResponseWriter& w) { p.HandleAPIKeys(req, w); });
  api.Put("/settings/api-keys/:provider",
          [p](Request& req, ResponseWriter& w) { p.HandlePutAPIKey(req, w); });
  api.Delete("/settings/api-keys/:provider",
             [p](Request& req, ResponseWriter& w) { p.HandleDeleteAPIKey(req, w); });
  api.Get("/settings/generation/providers",
          [p](Request& req, ResponseWriter& w) { p.HandleGenerationProviderSettings(req, w); });
  api.Put("/settings/generation/providers/:provider",
          [p](Request& req, ResponseWriter& w) { p.HandlePutGenerationProviderSettings(req, w); });
}

// The Settings group: runtime projects, the coding agent's MCP servers, the JianYing drafts
// folder, the pi account, model platforms and connections, and UI preferences.
void RegisterRoutes(routes::APIGroups& groups, const Settings& handler) {
  const Settings s = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/settings/jianying-draft",
          [s](Request& req, ResponseWriter& w) { s.HandleJianyingDraftSettings(req, w); });
  api.Put("/settings/jianying-draft",
          [s](Request& req, ResponseWriter& w) { s.HandlePutJianyingDraftSettings(req, w); });
  api.Get("/settings/runtime/projects",
          [s](Request& req, ResponseWriter& w) { s.HandleRuntimeProjects(req, w); });
  // projectID names a runtime catalog project, not a studio project: never guarded.
  httpserver::RouteGroup p = api.Group("/settings/runtime/projects/:projectID");
  p.Post("/install",
         [s](Request& req, ResponseWriter& w) { s.HandleInstallRuntimeProject(req, w); });
  p.Post("/install/cancel", [s](Request& req, ResponseWriter& w) {
    s.HandleCancelRuntimeProjectInstallation(req, w);
  });
  p.Delete("/install",
           [s](Request& req, ResponseWriter& w) { s.HandleUninstallRuntimeProject(req, w); });
  p.Post("/service", [s](Request& req, ResponseWriter& w) { s.HandleStartRuntimeProject(req, w); });
  p.Delete("/service",
           [s](Request& req, ResponseWriter& w) { s.HandleStopRuntimeProject(req, w); });
  p.Get("/service/logs",
        [s](Request& req, ResponseWriter& w) { s.HandleRuntimeProjectLogs(req, w); });
  api.Get("/settings/pi-mcp",
          [s](Request& req, ResponseWriter& w) { s.HandlePiMCPServers(req, w); });
  api.Post("/settings/pi-mcp/tools",
           [s](Request& req, ResponseWriter& w) { s.HandleMCPTools(req, w); });
  api.Get("/settings/runtime/workspace",
          [s](Request& req, ResponseWriter& w) { s.HandleRuntimeWorkspace(req, w); });
  api.Put("/settings/runtime/workspace",
          [s](Request& req, ResponseWriter& w) { s.HandlePutRuntimeWorkspace(req, w); });
  api.Delete("/settings/runtime/workspace",
             [s](Request& req, ResponseWriter& w) { s.HandleResetRuntimeWorkspace(req, w); });
  api.Get("/settings/runtime/source-settings",
          [s](Request& req, ResponseWriter& w) { s.HandleRuntimeSourceSettings(req, w); });
  // The two fixed names come before the section route.
  api.Patch(
      "/settings/runtime/source-settings/active-profile",
      [s](Request& req, ResponseWriter& w) { s.HandlePatchRuntimeSourceActiveProfile(req, w); });
  api.Patch(
      "/settings/runtime/source-settings/official-fallback",
      [s](Request& req, ResponseWriter& w) { s.HandlePatchRuntimeSourceOfficialFallback(req, w); });
  api.Post("/settings/runtime/source-settings/reset",
           [s](Request& req, ResponseWriter& w) { s.HandleResetRuntimeSourceSettings(req, w); });
  api.Put("/settings/runtime/source-settings/:sectionID",
          [s](Request& req, ResponseWriter& w) { s.HandlePutRuntimeSourceSettings(req, w); });
  api.Get("/settings/model-platforms",
          [s](Request& req, ResponseWriter& w) { s.HandleModelPlatforms(req, w); });
  api.Get("/settings/ui-preferences",
          [s](Request& req, ResponseWriter& w) { s.HandleUIPreferences(req, w); });
  api.Put("/settings/ui-preferences/:key",
          [s](Request& req, ResponseWriter& w) { s.HandlePutUIPreference(req, w); });
  api.Get("/settings/model-connections",
          [s](Request& req, ResponseWriter& w) { s.HandleModelConnectionSettings(req, w); });
  api.Put("/settings/model-connections",
          [s](Request& req, ResponseWriter& w) { s.HandlePutModelConnectionSettings(req, w); });
  api.Put(
      "/settings/model-connections/profiles/:profileId/api-key",
      [s](Request& req, ResponseWriter& w) { s.HandlePutModelConnectionProfileAPIKey(req, w); });
  api.Delete(
      "/settings/model-connections/profiles/:profileId/api-key",
      [s](Request& req, ResponseWriter& w) { s.HandleDeleteModelConnectionProfileAPIKey(req, w); });
  api.Post("/settings/model-connections/discover-models",
           [s](Request& req, ResponseWriter& w) { s.HandleDiscoverModelConnectionModels(req, w); });
  api.Get("/settings/pi-account",
          [s](Request& req, ResponseWriter& w) { s.HandlePiAccount(req, w); });
  api.Post("/settings/pi-account/login",
           [s](Request& req, ResponseWriter& w) { s.HandlePostPiAccountLogin(req, w); });
  api.Post("/settings/pi-account/login/:loginId/input",
           [s](Request& req, ResponseWriter& w) { s.HandlePostPiAccountLoginInput(req, w); });
  api.Get("/settings/pi-account/login/:loginId",
          [s](Request& req, ResponseWriter& w) { s.HandlePiAccountLogin(req, w); });
  api.Delete("/settings/pi-account/login/:loginId",
             [s](Request& req, ResponseWriter& w) { s.HandleDeletePiAccountLogin(req, w); });
  api.Delete("/settings/pi-account",
             [s](Request& req, ResponseWriter& w) { s.HandleDeletePiAccount(req, w); });
  api.Get("/pi/quorvel/*path",
          [s](Request& req, ResponseWriter& w) { s.HandlePiQuorvelBridge(req, w); });
  // The bridge checks its caller's token before it gathers the body.
  api.Post("/pi/quorvel/*path",
           [s](Request& req, ResponseWriter& w) { s.HandlePiQuorvelBridge(req, w); },
           {.receives_body = true});
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(ModelPlugins handler) {
  return routes::BindRoutes<ModelPlugins>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(ProviderCredentials handler) {
  return routes::BindRoutes<ProviderCredentials>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(Settings handler) {
  return routes::BindRoutes<Settings>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::settings
