/*
 * Adapts the services behind the settings pages to the interfaces that the settings handlers take,
 * then builds the area from them. The adapters add no state of their own: each shares ownership of
 * one service and forwards calls to it. SettingsRouteArea makes an adapter or callback for each
 * service that is present and puts the runtime ones in one bundle. The builder it returns then has
 * only the two handler sets left to make.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/settings/model_connections.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/pi_account.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::app {
namespace {

namespace rm = service::runtimemanager;

// The runtime manager as the settings handlers call it.
class ManagerRuntimeProjects final : public http::settings::SettingsRuntimeProjects {
 public:
  // Needs a manager that is not null, since every call goes through it; RuntimeProjectsOver makes
  // no adapter otherwise.
  explicit ManagerRuntimeProjects(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  // As in the other calls of this class, the manager's result is returned as it is, so its errors
  // reach the handlers unchanged.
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
  // Shared ownership keeps the manager alive for as long as a handler holds this adapter.
  std::shared_ptr<rm::Manager> manager_;
};

// The runtime manager's directory operations as the settings handlers call them.
class ManagerRuntimeWorkspace final : public http::settings::SettingsRuntimeWorkspace {
 public:
  // Needs a manager that is not null; RuntimeWorkspaceOver tests for it before making the adapter.
  explicit ManagerRuntimeWorkspace(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<Settings> GetRuntimeWorkspaceSettings(const Context& ctx) override {
    return manager_->GetRuntimeWorkspaceSettings(ctx);
  }
  // The mutation is not examined here, so accepting or refusing it is up to the manager.
  Result<Settings> SetRuntimeWorkspaceSettings(
      const Context& ctx, const rm::RuntimeWorkspaceMutation& mutation) override {
    return manager_->SetRuntimeWorkspaceSettings(ctx, mutation);
  }
  Result<Settings> ResetRuntimeWorkspaceSettings(const Context& ctx) override {
    return manager_->ResetRuntimeWorkspaceSettings(ctx);
  }

 private:
  std::shared_ptr<rm::Manager> manager_;
};

// The runtime manager's download-source settings as the settings handlers call them.
class ManagerRuntimeSources final : public http::settings::SettingsRuntimeSources {
 public:
  // Needs a manager that is not null; SettingsRouteArea leaves the sources field null instead of
  // making an adapter without one.
  explicit ManagerRuntimeSources(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<Document> GetRuntimeSourceSettings(const Context& ctx) override {
    // The source settings are asked of the manager on each call and not kept, so the shared
    // manager is the one thing this adapter has to hold.
    return manager_->SourceSettings().GetRuntimeSourceSettings(ctx);
  }
  // Returns a single section, where the other calls of this class return a Document.
  Result<rm::sources::RuntimeSourceSettingsSection> SetRuntimeSourceSettings(
      const Context& ctx, std::string_view section_id,
      const rm::sources::RuntimeSourceSettingsMutation& mutation) override {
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
  std::shared_ptr<rm::Manager> manager_;
};

namespace models = service::providerconnection::models;

// The model connection service as the settings handlers call it.
class ModelConnectionsAdapter final : public http::settings::SettingsModelConnection {
 public:
  // Needs a service that is not null; SettingsRouteArea makes this adapter only when it has one.
  explicit ModelConnectionsAdapter(std::shared_ptr<models::Connections> connections)
      : connections_(std::move(connections)) {}
  Result<ModelConnectionSettings> ClearProfileAPIKey(const Context& ctx,
                                                     std::string_view id) override {
    return connections_->ClearProfileAPIKey(ctx, id);
  }
  Result<std::vector<models::DiscoveredModel>> DiscoverModels(
      const Context& ctx, const models::ModelDiscoveryRequest& r) override {
    // The service takes the request's fields as separate arguments, so their order here must
    // follow its parameters. A field added to the request reaches the service only if it is passed
    // on here too.
    return connections_->DiscoverModels(ctx, r.profile_id, r.base_url, r.protocol, r.api_key);
  }
  Result<ModelConnectionSettings> GetSettings(const Context& ctx) override {
    return connections_->GetSettings(ctx);
  }
  Error AuthorizeQuorvelBridge(const Context& ctx, const httpclient::Headers& header) override {
    // The service has a shorter name for this call. It gets all the headers, and the error it
    // returns is the whole answer.
    return connections_->AuthorizeBridge(ctx, header);
  }
  // The stream handler goes on to the service together with the request, so nothing of the
  // response is buffered in this adapter.
  Result<httpclient::Response> OpenQuorvelRequest(
      const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
      const httpclient::Headers& header, const httpclient::StreamHandler& answer) override {
    return connections_->OpenQuorvelRequest(ctx, method, path, body, header, answer);
  }
  Result<ModelConnectionSettings> SaveSettings(const Context& ctx,
                                               const models::SettingsMutation& mutation) override {
    return connections_->SaveSettings(ctx, mutation);
  }
  Result<ModelConnectionSettings> SetProfileAPIKey(const Context& ctx, std::string_view id,
                                                   std::string_view key) override {
    // The key is only passed through; the adapter keeps no copy of it.
    return connections_->SetProfileAPIKey(ctx, id, key);
  }

 private:
  std::shared_ptr<models::Connections> connections_;
};

// The runtime tools service as the settings handlers call it.
class ToolsRuntimeMCP final : public http::settings::SettingsRuntimeMCP {
 public:
  // Needs a tools service that is not null; SettingsRouteArea leaves the mcp field null without
  // one.
  explicit ToolsRuntimeMCP(std::shared_ptr<rm::runtimetools::Service> tools) : tools_(std::move(tools)) {}
  Result<rm::runtimetools::PiMCPList> ListPiMCPServers(const Context& ctx) override {
    return tools_->ListPiMCPServers(ctx);
  }

 private:
  std::shared_ptr<rm::runtimetools::Service> tools_;
};

// The built-in MCP servers of the coding agent as the MCP settings page shows them.
std::vector<rm::runtimetools::PiMCPBuiltinServerStatus> BuiltinMCPMetadata() {
  // Gives one row for each capability, in the order the engine lists them. The id, title and
  // description come from the capability's own fields, the rest from its labels.
  std::vector<rm::runtimetools::PiMCPBuiltinServerStatus> out;
  for (const pluvo::agent::Capability& capability :
       service::agentapp::engine::BuiltinMCPCapabilities()) {
    // A missing label gives an empty string instead of an error: a capability with the labels
    // server and scope but no transport still gets its row, with an empty transport. The lambda
    // refers to the current capability, so it must not be kept beyond this turn of the loop.
    auto label = [&](const char* key) {
      auto it = capability.labels.find(key);
      return it == capability.labels.end() ? std::string() : it->second;
    };
    // Designated initializers have to follow the order in which the struct declares its fields.
    out.push_back({.id = capability.id.String(),
                   .name = label("server"),
                   .title = capability.name,
                   .description = capability.description,
                   .transport = label("transport"),
                   .scope = label("scope")});
  }
  return out;
}

}  // namespace

// Lets code outside this file get the adapter as an interface, since the class itself is local to
// the file. A null manager gives a null interface, so the receiver can still see that the manager
// is absent.
std::shared_ptr<http::settings::SettingsRuntimeProjects> RuntimeProjectsOver(
    std::shared_ptr<rm::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerRuntimeProjects>(std::move(manager));
}

// Follows the same rule for the workspace directory settings: no manager, no adapter.
std::shared_ptr<http::settings::SettingsRuntimeWorkspace> RuntimeWorkspaceOver(
    std::shared_ptr<rm::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerRuntimeWorkspace>(std::move(manager));
}

// Works in two stages. The body runs at once and turns the services into adapters and callbacks;
// the lambda at the end runs later and fills the bag. A missing service does not stop the setup,
// it leaves its adapter null or its callback unset.
http::router::AreaBuilder SettingsRouteArea(
    std::shared_ptr<service::pluginstore::Service> model_plugins,
    std::shared_ptr<http::settings::ModelPluginExtensions> extensions,
    std::shared_ptr<service::settings::Settings> settings,
    std::shared_ptr<rm::Manager> runtime_manager,
    std::shared_ptr<models::Connections> model_connections,
    std::shared_ptr<rm::runtimetools::Service> runtime_tools,
    std::shared_ptr<service::pluginstore::PluginMCPServers> plugin_mcp,
    std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::vector<mcpservers::catalog::BuiltinServer> builtin_mcp) {
  std::shared_ptr<http::settings::SettingsModelConnection> connections;
  // The catalog takes over workspace and builtin_mcp here, so neither argument may be read further
  // down.
  mcpservers::catalog::CatalogDeps catalog{.workspace = std::move(workspace),
                                           .builtin = std::move(builtin_mcp)};
  if (plugin_mcp) {
    // The callback has its own share of the service, because it is called long after this function
    // has returned. Without the service, catalog.plugin stays unset.
    catalog.plugin = [plugin_mcp](const Context& ctx, const std::string& plugin_id,
                                  const std::string& id) {
      return plugin_mcp->InspectMCPTools(ctx, plugin_id, id);
    };
  }
  // The service is copied into the callback and not moved, because the mcp field of the bundle
  // below needs it again.
  if (runtime_tools) {
    catalog.external = [runtime_tools](const Context& ctx, const std::string& id) {
      return runtime_tools->InspectMCPTools(ctx, id);
    };
  }
  // Stays null without an account manager, and the handlers are then given that null.
  std::shared_ptr<http::settings::SettingsPiAccount> account;
  if (pi_account)
    account = std::make_shared<http::settings::ManagerPiAccount>(std::move(pi_account));
  // Moving is fine here because this is the last use of the argument; connections stays null when
  // there is no service.
  if (model_connections) {
    connections = std::make_shared<ModelConnectionsAdapter>(std::move(model_connections));
  }
  // Made once during setup, so the list of built-in servers is read here and not on each request.
  // The manager goes into three adapters and is therefore copied into each; all three fields are
  // null without it.
  http::settings::SettingsRuntimeDependencies runtime{
      .inspect_mcp = mcpservers::catalog::MCPToolCatalog(std::move(catalog)),
      .builtin_mcp = BuiltinMCPMetadata(),
      .projects = RuntimeProjectsOver(runtime_manager),
      .mcp = runtime_tools ? std::make_shared<ToolsRuntimeMCP>(runtime_tools) : nullptr,
      .workspace = RuntimeWorkspaceOver(runtime_manager),
      .sources =
          runtime_manager ? std::make_shared<ManagerRuntimeSources>(runtime_manager) : nullptr};
  // Everything is captured by value, since the arguments and locals are gone when the builder
  // runs.
  return [model_plugins, extensions, settings, runtime, connections,
          account](http::router::Handlers& handlers) {
    // Filled without a package manager too: its routes then answer that plug-ins are
    // unavailable instead of no route.
    handlers.model_plugins = http::settings::NewModelPlugins(model_plugins, extensions);
    // Filled without its services too: each route then answers that its service is
    // unavailable.
    handlers.settings =
        http::settings::NewSettings(settings, nullptr, nullptr, account, connections, runtime);
  };
}

}  // namespace pluvo::app
