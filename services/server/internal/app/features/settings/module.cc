/*
 * Connects the settings pages' handler interfaces to the services behind them. Small adapter
 * classes forward each call to the runtime manager, the model connections or the runtime tools;
 * Routes wraps the services that exist, leaves null for those that do not, and returns a function
 * that registers the handlers. Start fills the service set from the shared context and runs the
 * provider credential routes after the settings routes. The adapters dereference their service
 * without checking it, so the null checks made when they are created must stay.
 */
#include "services/server/internal/app/features/settings/module.h"

#include <utility>

#include "services/server/internal/http/settings/model_connections.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/pi_account.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::settingsmodule {
namespace {

namespace rm = service::runtimemanager;

// The runtime manager as the settings handlers call it.
class ManagerRuntimeProjects final : public http::settings::SettingsRuntimeProjects {
 public:
  // Takes the pointer by value and moves it in, so the adapter shares ownership and keeps the
  // manager alive while a handler holds the adapter.
  explicit ManagerRuntimeProjects(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  // Like the other calls of this class, it hands the manager's result back unchanged, errors
  // included; nothing is retried, cached or translated here.
  Result<Status> CancelRuntimeProjectInstallation(const Context& ctx,
                                                  std::string_view id) override {
    return manager_->CancelRuntimeProjectInstallation(ctx, id);
  }
  Result<Status> InstallRuntimeProject(const Context& ctx, std::string_view id) override {
    return manager_->InstallRuntimeProject(ctx, id);
  }
  Result<Status> StartRuntimeProject(const Context& ctx, std::string_view id) override {
    return manager_->StartRuntimeProject(ctx, id);
  }
  Result<Status> StopRuntimeProject(const Context& ctx, std::string_view id) override {
    return manager_->StopRuntimeProject(ctx, id);
  }
  Result<Status> UninstallRuntimeProject(const Context& ctx, std::string_view id) override {
    return manager_->UninstallRuntimeProject(ctx, id);
  }
  Result<rm::RuntimeProjectList> ListRuntimeProjects(const Context& ctx) override {
    return manager_->ListRuntimeProjects(ctx);
  }
  Result<rm::RuntimeProjectLogs> ReadRuntimeProjectLogs(const Context& ctx,
                                                        std::string_view id) override {
    return manager_->ReadRuntimeProjectLogs(ctx, id);
  }

 private:
  // Not null: RuntimeProjectsOver, which creates this adapter, returns before doing so when there
  // is no manager.
  std::shared_ptr<rm::Manager> manager_;
};

// The runtime manager's directory operations as the settings handlers call them.
class ManagerRuntimeWorkspace final : public http::settings::SettingsRuntimeWorkspace {
 public:
  // Holds the same manager as the project and source adapters, so a directory change made here
  // acts on the manager whose projects the other pages show.
  explicit ManagerRuntimeWorkspace(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<Settings> GetRuntimeWorkspaceSettings(const Context& ctx) override {
    return manager_->GetRuntimeWorkspaceSettings(ctx);
  }
  Result<Settings> SetRuntimeWorkspaceSettings(
      const Context& ctx, const rm::RuntimeWorkspaceMutation& mutation) override {
    // The mutation is passed through as it came; this layer checks none of its values.
    return manager_->SetRuntimeWorkspaceSettings(ctx, mutation);
  }
  Result<Settings> ResetRuntimeWorkspaceSettings(const Context& ctx) override {
    return manager_->ResetRuntimeWorkspaceSettings(ctx);
  }

 private:
  // Not null, by the check in RuntimeWorkspaceOver.
  std::shared_ptr<rm::Manager> manager_;
};

// The runtime manager's download-source settings as the settings handlers call them.
class ManagerRuntimeSources final : public http::settings::SettingsRuntimeSources {
 public:
  explicit ManagerRuntimeSources(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<Document> GetRuntimeSourceSettings(const Context& ctx) override {
    // The source settings are asked from the manager on each call and not stored, so the adapter
    // has to keep only the manager alive.
    return manager_->SourceSettings().GetRuntimeSourceSettings(ctx);
  }
  Result<rm::sources::RuntimeSourceSettingsSection> SetRuntimeSourceSettings(
      const Context& ctx, std::string_view section_id,
      const rm::sources::RuntimeSourceSettingsMutation& mutation) override {
    // Unlike the other changes in this class, this one answers with a settings section and not
    // with the whole document.
    return manager_->SourceSettings().SetRuntimeSourceSettings(ctx, section_id, mutation);
  }
  Result<Document> SetRuntimeSourceActiveProfile(
      const Context& ctx,
      const rm::sources::RuntimeSourceActiveProfileMutation& mutation) override {
    return manager_->SourceSettings().SetRuntimeSourceActiveProfile(ctx, mutation);
  }
  Result<Document> SetRuntimeSourceOfficialFallback(
      const Context& ctx,
      const rm::sources::RuntimeSourceOfficialFallbackMutation& mutation) override {
    return manager_->SourceSettings().SetRuntimeSourceOfficialFallback(ctx, mutation);
  }
  Result<Document> ResetRuntimeSourceSettings(const Context& ctx) override {
    return manager_->SourceSettings().ResetRuntimeSourceSettings(ctx);
  }

 private:
  // Not null: Routes creates this adapter only when it has a runtime manager.
  std::shared_ptr<rm::Manager> manager_;
};

namespace models = service::providerconnection::models;

// The model connection service as the settings handlers call it.
class ModelConnectionsAdapter final : public http::settings::SettingsModelConnection {
 public:
  // Created in Routes, and only for a non-null connection service, which the methods below rely
  // on.
  explicit ModelConnectionsAdapter(std::shared_ptr<models::Connections> connections)
      : connections_(std::move(connections)) {}
  Result<ModelConnectionSettings> ClearProfileAPIKey(const Context& ctx,
                                                     std::string_view id) override {
    return connections_->ClearProfileAPIKey(ctx, id);
  }
  Result<std::vector<models::DiscoveredModel>> DiscoverModels(
      const Context& ctx, const models::ModelDiscoveryRequest& r) override {
    // The request is taken apart into positional arguments, so their order has to follow the
    // service's parameters: profile ID, base URL, protocol, API key.
    return connections_->DiscoverModels(ctx, r.profile_id, r.base_url, r.protocol, r.api_key);
  }
  Result<ModelConnectionSettings> GetSettings(const Context& ctx) override {
    return connections_->GetSettings(ctx);
  }
  Error AuthorizeQuorvelBridge(const Context& ctx, const httpclient::Headers& header) override {
    // The interface and the service use different names for this check; the headers go through
    // whole, and an error comes back as the service gave it.
    return connections_->AuthorizeBridge(ctx, header);
  }
  Result<httpclient::Response> OpenQuorvelRequest(
      const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
      const httpclient::Headers& header, const httpclient::StreamHandler& answer) override {
    // The stream handler is passed along with the request, so this layer neither reads nor buffers
    // the streamed answer.
    return connections_->OpenQuorvelRequest(ctx, method, path, body, header, answer);
  }
  Result<ModelConnectionSettings> SaveSettings(const Context& ctx,
                                               const models::SettingsMutation& mutation) override {
    return connections_->SaveSettings(ctx, mutation);
  }
  Result<ModelConnectionSettings> SetProfileAPIKey(const Context& ctx, std::string_view id,
                                                   std::string_view key) override {
    // The key is only forwarded; the adapter keeps no copy, and the caller gets the settings the
    // service returns.
    return connections_->SetProfileAPIKey(ctx, id, key);
  }

 private:
  // Not null, by the check in Routes.
  std::shared_ptr<models::Connections> connections_;
};

// The runtime tools service as the settings handlers call it.
class ToolsRuntimeMCP final : public http::settings::SettingsRuntimeMCP {
 public:
  // Wraps the same tools service that the external MCP inspection callback in Routes uses.
  explicit ToolsRuntimeMCP(std::shared_ptr<rm::runtimetools::Service> tools)
      : tools_(std::move(tools)) {}
  Result<rm::runtimetools::PiMCPList> ListPiMCPServers(const Context& ctx) override {
    return tools_->ListPiMCPServers(ctx);
  }

 private:
  // Not null: Routes sets the runtime's mcp member to null instead of creating this adapter
  // without a service.
  std::shared_ptr<rm::runtimetools::Service> tools_;
};

// The built-in MCP servers of the coding agent as the MCP settings page shows them.
std::vector<rm::runtimetools::PiMCPBuiltinServerStatus> BuiltinMCPMetadata() {
  // Filled in the order the engine lists its capabilities; no capability is skipped, even one
  // without labels.
  std::vector<rm::runtimetools::PiMCPBuiltinServerStatus> out;
  for (const pluvo::agent::Capability& capability :
       service::agentapp::engine::BuiltinMCPCapabilities()) {
    // A missing label reads as an empty string. With the labels server = "docs" and transport =
    // "http" but no scope, the entry gets name "docs", transport "http" and scope "".
    auto label = [&](const char* key) {
      auto it = capability.labels.find(key);
      return it == capability.labels.end() ? std::string() : it->second;
    };
    // The name comes from the server label while the title comes from the capability's own name,
    // so the two can differ.
    out.push_back({.id = capability.id.String(),
                   .name = label("server"),
                   .title = capability.name,
                   .description = capability.description,
                   .transport = label("transport"),
                   .scope = label("scope")});
  }
  return out;
}

std::shared_ptr<http::settings::SettingsRuntimeProjects> RuntimeProjectsOver(
    std::shared_ptr<rm::Manager> manager) {
  // An adapter around a null manager would crash on its first call; a null interface pointer lets
  // the settings handlers see that the service is absent.
  if (!manager) return nullptr;
  return std::make_shared<ManagerRuntimeProjects>(std::move(manager));
}

std::shared_ptr<http::settings::SettingsRuntimeWorkspace> RuntimeWorkspaceOver(
    std::shared_ptr<rm::Manager> manager) {
  // Same rule as for the projects adapter: no manager, no adapter.
  if (!manager) return nullptr;
  return std::make_shared<ManagerRuntimeWorkspace>(std::move(manager));
}

}  // namespace

// Takes the services by value, so it can move out of its own copy. A member used more than once,
// such as runtime_manager or runtime_tools, is copied at each use, and the rest are moved where
// they are last needed.
http::router::AreaBuilder Routes(SettingsServices services) {
  std::shared_ptr<http::settings::SettingsModelConnection> connections;
  // The workspace and the built-in servers are moved out here and must not be read from services
  // further down.
  mcpservers::catalog::CatalogDeps catalog{.workspace = std::move(services.workspace),
                                           .builtin = std::move(services.builtin_mcp)};
  if (services.plugin_mcp) {
    // The callback owns a reference to the service, so inspection still works after services is
    // gone; without the service the callback stays unset.
    catalog.plugin = [plugin_mcp = services.plugin_mcp](
                         const Context& ctx, const std::string& plugin_id, const std::string& id) {
      return plugin_mcp->InspectMCPTools(ctx, plugin_id, id);
    };
  }
  if (services.runtime_tools) {
    // Copied and not moved, because runtime_tools is tested and wrapped again when the runtime
    // dependencies are built.
    catalog.external = [runtime_tools = services.runtime_tools](const Context& ctx,
                                                                const std::string& id) {
      return runtime_tools->InspectMCPTools(ctx, id);
    };
  }
  std::shared_ptr<http::settings::SettingsPiAccount> account;
  // The test has to come before the move, which leaves services.pi_account null; account stays
  // null when there is no such service.
  if (services.pi_account) {
    account = std::make_shared<http::settings::ManagerPiAccount>(std::move(services.pi_account));
  }
  // Same pattern: connections is either a working adapter or null, never an adapter over nothing.
  if (services.model_connections) {
    connections = std::make_shared<ModelConnectionsAdapter>(std::move(services.model_connections));
  }
  // Comes after both callbacks are set, because the catalog is moved into MCPToolCatalog here and
  // later changes to it would have no effect. The built-in server list is also read once, at this
  // point, and not again for each request.
  http::settings::SettingsRuntimeDependencies runtime{
      .inspect_mcp = mcpservers::catalog::MCPToolCatalog(std::move(catalog)),
      .builtin_mcp = BuiltinMCPMetadata(),
      .projects = RuntimeProjectsOver(services.runtime_manager),
      .mcp = services.runtime_tools ? std::make_shared<ToolsRuntimeMCP>(services.runtime_tools)
                                    : nullptr,
      .workspace = RuntimeWorkspaceOver(services.runtime_manager),
      .sources = services.runtime_manager
                     ? std::make_shared<ManagerRuntimeSources>(services.runtime_manager)
                     : nullptr};
  // Everything needed is held by the closure, which may therefore run after Routes has returned.
  // Its captures are passed on without being moved from, so a second run would register the same
  // services again.
  return [model_plugins = std::move(services.model_plugins),
          extensions = std::move(services.extensions), settings = std::move(services.settings),
          runtime, connections, account](http::router::Handlers& handlers) {
    // Filled without a package manager too: its routes then answer that plug-ins are unavailable
    // instead of no route.
    handlers.feature_routes.push_back(
        http::settings::Routes(http::settings::NewModelPlugins(model_plugins, extensions)));
    // Filled without its services too: each route then answers that its service is unavailable.
    handlers.feature_routes.push_back(http::settings::Routes(
        http::settings::NewSettings(settings, nullptr, nullptr, account, connections, runtime)));
  };
}

// Builds both route functions right away, so the adapters and the server list exist before any
// handlers are filled; only the registration waits for the returned function.
Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  // The built-in servers are created from the same shared services as the rest and go in as one
  // finished member, which Routes hands to the tool catalog.
  http::router::AreaBuilder settings = Routes(
      {.model_plugins = shared.model_plugins,
       .extensions = shared.model_plugin_extensions,
       .settings = shared.settings,
       .runtime_manager = shared.runtime_manager,
       .model_connections = shared.model_connections,
       .runtime_tools = shared.runtime_tools,
       .plugin_mcp = shared.plugin_mcp_servers,
       .pi_account = shared.pi_account,
       .workspace = shared.workspace_state,
       .builtin_mcp = mcpservers::catalog::BuiltinServers({.workspace = shared.workspace_state,
                                                           .skills = shared.skill_registry,
                                                           .scopes = shared.pack_scopes,
                                                           .generation = shared.generation_service,
                                                           .library = shared.library,
                                                           .asset_use = shared.asset_use,
                                                           .media = shared.media_assets,
                                                           .packs = shared.prompt_packs})});
  // Gets the same settings service as the settings routes, so both work on one instance.
  http::router::AreaBuilder credentials =
      ProviderCredentialsRoutes(shared.credentials, shared.sign_ins, shared.settings);
  return Feature{.routes = [settings = std::move(settings), credentials = std::move(credentials)](
                               http::router::Handlers& handlers) {
    // Both functions fill the same handlers, the settings routes first.
    settings(handlers);
    credentials(handlers);
  }};
}

}  // namespace pluvo::app::settingsmodule
