// Part of module settings: the model connection service the runtime module builds learns
// the plug-ins that declare profile rules and the agent connections they declare over
// provider settings.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugin_declarations.h"
#include "services/server/internal/app/runtime/agent_connections.h"
#include "services/server/internal/app/runtime/module.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {
namespace {

namespace models = service::providerconnection::models;

// The plug-ins' agent declarations; a declared connection is available while its plug-in
// is. Weak: the package manager's plug-in host holds this service (the compatible-text
// plug-in reads its profiles).
class PluginDeclarations final : public models::ProfileDeclarations {
 public:
  explicit PluginDeclarations(std::weak_ptr<service::modelplugins::Service> plugins)
      : plugins_(std::move(plugins)) {}
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    std::shared_ptr<service::modelplugins::Service> plugins = plugins_.lock();
    if (!plugins) return {};
    return PluginAgentDeclarations(plugins->List());
  }
  bool ConnectionAvailable(std::string_view connection_id) override {
    std::shared_ptr<service::modelplugins::Service> plugins = plugins_.lock();
    return plugins != nullptr && plugins->ConnectionAvailable(connection_id);
  }

 private:
  std::weak_ptr<service::modelplugins::Service> plugins_;
};

}  // namespace

std::vector<models::AgentDeclaration> PluginAgentDeclarations(
    const std::vector<service::modelplugins::Installation>& installed) {
  // Older manifests carry agent parts of another shape, which no connector reads.
  constexpr int64_t kAgentManifestSchema = 4;
  std::vector<models::AgentDeclaration> out;
  for (const service::modelplugins::Installation& record : installed) {
    const auto& manifest = record.manifest;
    if (!record.Usable() || manifest.schema_version != kAgentManifestSchema ||
        !manifest.contributions || !manifest.contributions->agent ||
        manifest.contributions->agent->service.empty()) {
      continue;
    }
    models::AgentDeclaration declaration{.plugin_id = manifest.id,
                                         .contributions = manifest.contributions->Clone()};
    if (manifest.ui) {
      declaration.icon = manifest.ui->icon.data;
      declaration.monochrome = manifest.ui->icon.monochrome;
      for (const auto& [family, brand] : manifest.ui->model_families) {
        declaration.model_families[family] = {
            .icon = brand.icon.data, .monochrome = brand.icon.monochrome, .label = brand.label};
      }
    }
    out.push_back(std::move(declaration));
  }
  return out;
}

void ApplicationAssembly::WireModelConnectionProfiles() {
  if (!model_connection_profiles || !model_plugins) return;
  model_connection_profiles->SetDeclarations(std::make_shared<PluginDeclarations>(model_plugins));
  // The connections plug-ins declare over provider settings, read afresh on every call.
  if (!settings_service) return;
  std::weak_ptr<service::modelplugins::Service> plugins = model_plugins;
  model_connection_profiles->SetAPIConnectionSource(runtime::ConfiguredAgentConnections(
      [plugins] {
        std::shared_ptr<service::modelplugins::Service> held = plugins.lock();
        return held ? held->List() : std::vector<service::modelplugins::Installation>{};
      },
      settings_service));
}

}  // namespace pluvo::app
