// Settings: the handler group of the settings pages below /api/v1/settings that are not the
// model plug-ins' or storage's: the local runtime's projects and their services, its
// directory and download sources, the coding agent's MCP servers and the tool listing of any MCP
// server the studio knows, model platforms, the JianYing drafts folder and the workspace UI
// preferences. Each handler decodes, calls one operation and answers through the envelope; service
// failures answer the one settings error table (WriteSettingsError). A dependency that is absent
// leaves its handlers answering that the service is unavailable.
//
//   Settings group = NewSettings(settings_service, nullptr, nullptr, nullptr, nullptr,
//                                {.projects = runtime_projects});
//   api.Get("/settings/runtime/projects",
//           [group](auto& req, auto& w) { group.HandleRuntimeProjects(req, w); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "packages/mcp/client/session.h"
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"
#include "services/server/internal/service/runtimemanager/sources/service.h"
#include "services/server/internal/service/runtimemanager/status.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::service::settings {
class Settings;
}  // namespace pluvo::service::settings

namespace pluvo::http::settings {

// The credential, sign-in, pi account and model connection services of the group; their
// handlers arrive with those services.
class SettingsCredentials;
class SettingsConnections;
class SettingsPiAccount;
class SettingsModelConnection;

// The runtime projects of the settings pages (the runtime manager).
class SettingsRuntimeProjects {
 public:
  using Status = service::runtimemanager::RuntimeProjectStatus;
  virtual ~SettingsRuntimeProjects() = default;
  virtual Result<Status> CancelRuntimeProjectInstallation(const Context& ctx,
                                                          std::string_view project_id) = 0;
  virtual Result<Status> InstallRuntimeProject(const Context& ctx, std::string_view project_id) = 0;
  virtual Result<Status> StartRuntimeProject(const Context& ctx, std::string_view project_id) = 0;
  virtual Result<Status> StopRuntimeProject(const Context& ctx, std::string_view project_id) = 0;
  virtual Result<Status> UninstallRuntimeProject(const Context& ctx,
                                                 std::string_view project_id) = 0;
  virtual Result<service::runtimemanager::RuntimeProjectList> ListRuntimeProjects(
      const Context& ctx) = 0;
  virtual Result<service::runtimemanager::RuntimeProjectLogs> ReadRuntimeProjectLogs(
      const Context& ctx, std::string_view project_id) = 0;
};

// The coding agent's MCP servers of the settings pages (the runtime tools service).
class SettingsRuntimeMCP {
 public:
  virtual ~SettingsRuntimeMCP() = default;
  virtual Result<service::runtimemanager::runtimetools::PiMCPList> ListPiMCPServers(
      const Context& ctx) = 0;
};

// Which MCP server's tools the settings page asks for: source "builtin", "plugin" or
// "external", the server's id and, for a plug-in's server, the plug-in.
struct MCPCatalogRequest {
  std::string source;
  std::string id;
  std::string plugin_id;
};
// The tools of the named server; fails with the catalog's not-found or unavailable error.
using MCPInspector = std::function<Result<std::vector<mcp::client::Tool>>(
    const Context& ctx, const MCPCatalogRequest& request)>;

// The runtime directory (installation location) of the settings pages.
class SettingsRuntimeWorkspace {
 public:
  using Settings = service::runtimemanager::RuntimeWorkspaceSettings;
  virtual ~SettingsRuntimeWorkspace() = default;
  virtual Result<Settings> GetRuntimeWorkspaceSettings(const Context& ctx) = 0;
  virtual Result<Settings> SetRuntimeWorkspaceSettings(
      const Context& ctx, const service::runtimemanager::RuntimeWorkspaceMutation& mutation) = 0;
  virtual Result<Settings> ResetRuntimeWorkspaceSettings(const Context& ctx) = 0;
};

// The download-source settings of the settings pages.
class SettingsRuntimeSources {
 public:
  using Document = service::runtimemanager::sources::RuntimeSourceSettingsDocument;
  virtual ~SettingsRuntimeSources() = default;
  virtual Result<Document> GetRuntimeSourceSettings(const Context& ctx) = 0;
  virtual Result<service::runtimemanager::sources::RuntimeSourceSettingsSection>
  SetRuntimeSourceSettings(
      const Context& ctx, std::string_view section_id,
      const service::runtimemanager::sources::RuntimeSourceSettingsMutation& mutation) = 0;
  virtual Result<Document> SetRuntimeSourceActiveProfile(
      const Context& ctx,
      const service::runtimemanager::sources::RuntimeSourceActiveProfileMutation& mutation) = 0;
  virtual Result<Document> SetRuntimeSourceOfficialFallback(
      const Context& ctx,
      const service::runtimemanager::sources::RuntimeSourceOfficialFallbackMutation& mutation) = 0;
  virtual Result<Document> ResetRuntimeSourceSettings(const Context& ctx) = 0;
};

// The runtime side of the group.
struct SettingsRuntimeDependencies {
  MCPInspector inspect_mcp;
  std::vector<service::runtimemanager::runtimetools::PiMCPBuiltinServerStatus> builtin_mcp;
  std::shared_ptr<SettingsRuntimeProjects> projects;
  std::shared_ptr<SettingsRuntimeMCP> mcp;
  std::shared_ptr<SettingsRuntimeWorkspace> workspace;
  std::shared_ptr<SettingsRuntimeSources> sources;
};

class Settings {
 public:
  Settings(std::shared_ptr<service::settings::Settings> service,
           std::shared_ptr<SettingsCredentials> credentials,
           std::shared_ptr<SettingsConnections> connections,
           std::shared_ptr<SettingsPiAccount> pi_account,
           std::shared_ptr<SettingsModelConnection> model_connections,
           SettingsRuntimeDependencies runtime)
      : runtime_(std::move(runtime)),
        service_(std::move(service)),
        credentials_(std::move(credentials)),
        connections_(std::move(connections)),
        pi_account_(std::move(pi_account)),
        model_connections_(std::move(model_connections)) {}

  // Runtime projects; the project id is the runtime catalog's, not a studio project's.
  void HandleRuntimeProjects(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRuntimeProjectLogs(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInstallRuntimeProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCancelRuntimeProjectInstallation(httpserver::Request& req,
                                              httpserver::ResponseWriter& w) const;
  void HandleUninstallRuntimeProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleStartRuntimeProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleStopRuntimeProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // The coding agent's MCP servers, the built-in ones shown even when the others cannot be
  // read, and the tools of one MCP server (at most 20 s).
  void HandlePiMCPServers(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleMCPTools(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // The runtime directory: report, move (PUT) and move back to the default (DELETE).
  void HandleRuntimeWorkspace(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutRuntimeWorkspace(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleResetRuntimeWorkspace(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // The download-source settings: the document, one section of one profile (PUT), the
  // active profile and the official fallback (PATCH), and the reset to the defaults.
  void HandleRuntimeSourceSettings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutRuntimeSourceSettings(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandlePatchRuntimeSourceActiveProfile(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const;
  void HandlePatchRuntimeSourceOfficialFallback(httpserver::Request& req,
                                                httpserver::ResponseWriter& w) const;
  void HandleResetRuntimeSourceSettings(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;

  // Model platforms, the JianYing drafts folder and the workspace UI preferences.
  void HandleModelPlatforms(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleJianyingDraftSettings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutJianyingDraftSettings(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleUIPreferences(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutUIPreference(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // Model connection profiles and their keys.
  void HandleModelConnectionSettings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutModelConnectionSettings(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;
  void HandlePutModelConnectionProfileAPIKey(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const;
  void HandleDeleteModelConnectionProfileAPIKey(httpserver::Request& req,
                                                httpserver::ResponseWriter& w) const;
  void HandleDiscoverModelConnectionModels(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;
  // The subscription sign-in through the pi program.
  void HandlePiAccount(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeletePiAccount(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePostPiAccountLogin(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePiAccountLogin(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeletePiAccountLogin(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePostPiAccountLoginInput(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // The coding agent's account bridge; answers its own error body, never the envelope.
  void HandlePiQuorvelBridge(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  using ProjectCall = Result<SettingsRuntimeProjects::Status> (SettingsRuntimeProjects::*)(
      const Context&, std::string_view);
  void AnswerProjectCall(httpserver::Request& req, httpserver::ResponseWriter& w,
                         ProjectCall call) const;
  // False after answering when the settings service is absent.
  bool ServiceReady(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  bool ModelConnectionsReady(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  bool PiAccountReady(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  SettingsRuntimeDependencies runtime_;
  std::shared_ptr<service::settings::Settings> service_;
  std::shared_ptr<SettingsCredentials> credentials_;
  std::shared_ptr<SettingsConnections> connections_;
  std::shared_ptr<SettingsPiAccount> pi_account_;
  std::shared_ptr<SettingsModelConnection> model_connections_;
};

// Any of the dependencies may be absent.
[[nodiscard]] Settings NewSettings(std::shared_ptr<service::settings::Settings> service,
                                   std::shared_ptr<SettingsCredentials> credentials,
                                   std::shared_ptr<SettingsConnections> connections,
                                   std::shared_ptr<SettingsPiAccount> pi_account,
                                   std::shared_ptr<SettingsModelConnection> model_connections,
                                   SettingsRuntimeDependencies runtime);

// The answer of a settings service failure: the first of the settings error rows whose
// error the chain holds, else 500 "internal error" (logged).
void WriteSettingsError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);

}  // namespace pluvo::http::settings
