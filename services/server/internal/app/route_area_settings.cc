#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/settings/model_connections.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/pi_account.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {
namespace {

namespace rm = service::runtimemanager;

// The runtime manager as the settings handlers call it.
class ManagerRuntimeProjects final : public http::settings::SettingsRuntimeProjects {
 public:
  explicit ManagerRuntimeProjects(std::shared_ptr<rm::Manager> manager)
      : manager_(std::move(manager)) {}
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
  std::shared_ptr<rm::Manager> manager_;
};

namespace models = service::providerconnection::models;

// The model connection service as the settings handlers call it.
class ModelConnectionsAdapter final : public http::settings::SettingsModelConnection {
 public:
  explicit ModelConnectionsAdapter(std::shared_ptr<models::Connections> connections)
      : connections_(std::move(connections)) {}
  Result<ModelConnectionSettings> ClearProfileAPIKey(const Context& ctx,
                                                     std::string_view id) override {
    return connections_->ClearProfileAPIKey(ctx, id);
  }
  Result<std::vector<models::DiscoveredModel>> DiscoverModels(
      const Context& ctx, const models::ModelDiscoveryRequest& r) override {
    return connections_->DiscoverModels(ctx, r.profile_id, r.base_url, r.protocol, r.api_key);
  }
  Result<ModelConnectionSettings> GetSettings(const Context& ctx) override {
    return connections_->GetSettings(ctx);
  }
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
    return connections_->SetProfileAPIKey(ctx, id, key);
  }

 private:
  std::shared_ptr<models::Connections> connections_;
};

}  // namespace

std::shared_ptr<http::settings::SettingsRuntimeProjects> RuntimeProjectsOver(
    std::shared_ptr<rm::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerRuntimeProjects>(std::move(manager));
}

http::router::AreaBuilder SettingsRouteArea(
    std::shared_ptr<service::modelplugins::Service> model_plugins,
    std::shared_ptr<http::settings::ModelPluginExtensions> extensions,
    std::shared_ptr<service::settings::Settings> settings,
    std::shared_ptr<rm::Manager> runtime_manager,
    std::shared_ptr<models::Connections> model_connections,
    std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account) {
  std::shared_ptr<http::settings::SettingsModelConnection> connections;
  std::shared_ptr<http::settings::SettingsPiAccount> account;
  if (pi_account) account = std::make_shared<http::settings::ManagerPiAccount>(std::move(pi_account));
  if (model_connections) {
    connections = std::make_shared<ModelConnectionsAdapter>(std::move(model_connections));
  }
  return [model_plugins, extensions, settings, runtime_manager, connections,
          account](http::router::Handlers& handlers) {
    // Filled without a package manager too: its routes then answer that plug-ins are
    // unavailable instead of no route.
    handlers.model_plugins = http::settings::NewModelPlugins(model_plugins, extensions);
    // Filled without its services too: each route then answers that its service is
    // unavailable.
    handlers.settings =
        http::settings::NewSettings(settings, nullptr, nullptr, account, connections,
                                    {.projects = RuntimeProjectsOver(runtime_manager)});
  };
}

}  // namespace pluvo::app
