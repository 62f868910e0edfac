// Part of module settings: what the runtime module's model connections and subscription
// sign-in read of the plug-in package manager: the plug-ins that declare profile rules, the
// agent connections they declare over provider settings, and the one plug-in that owns
// "pi-account@1", whose admission each sign-in holds.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugin_declarations.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {
namespace {

namespace models = service::providerconnection::models;

// The plug-ins' agent declarations; a declared connection is available while its plug-in
// is. Weak: the package manager's plug-in host holds this service (the compatible-text
// plug-in reads its profiles).
class PluginDeclarations final : public models::ProfileDeclarations {
 public:
  explicit PluginDeclarations(std::weak_ptr<service::pluginstore::Service> plugins)
      : plugins_(std::move(plugins)) {}
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    std::shared_ptr<service::pluginstore::Service> plugins = plugins_.lock();
    if (!plugins) return {};
    return PluginAgentDeclarations(plugins->List());
  }
  bool ConnectionAvailable(std::string_view connection_id) override {
    std::shared_ptr<service::pluginstore::Service> plugins = plugins_.lock();
    return plugins != nullptr && plugins->ConnectionAvailable(connection_id);
  }

 private:
  std::weak_ptr<service::pluginstore::Service> plugins_;
};

}  // namespace

std::vector<models::AgentDeclaration> PluginAgentDeclarations(
    const std::vector<service::pluginstore::Installation>& installed) {
  // Older manifests carry agent parts of another shape, which no connector reads.
  constexpr int64_t kAgentManifestSchema = 4;
  std::vector<models::AgentDeclaration> out;
  for (const service::pluginstore::Installation& record : installed) {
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

runtimemodule::PluginSide ApplicationAssembly::RuntimePluginSide(
    const std::shared_ptr<service::pluginstore::Service>& plugins) {
  runtimemodule::PluginSide side;
  // Weak: the package manager's plug-in host holds the model connections (the
  // compatible-text plug-in reads their profiles). Without it nothing is declared and the
  // sign-in is not offered.
  std::weak_ptr<service::pluginstore::Service> weak = plugins;
  side.declarations = std::make_shared<PluginDeclarations>(weak);
  side.installations = [weak] {
    std::shared_ptr<service::pluginstore::Service> held = weak.lock();
    return held ? held->List() : std::vector<service::pluginstore::Installation>{};
  };
  side.pi_account_available = [weak] {
    std::shared_ptr<service::pluginstore::Service> held = weak.lock();
    return held != nullptr && !held->AgentServiceOwner(models::kPiAccountService).empty();
  };
  side.pi_account_admission = [weak]() -> Result<std::function<void()>> {
    std::shared_ptr<service::pluginstore::Service> held = weak.lock();
    if (!held) return Error("Agent service is unavailable or ambiguous");
    PLUVO_ASSIGN_OR_RETURN(auto release, held->AcquireAgentService(models::kPiAccountService));
    return std::function<void()>(std::move(release));
  };
  return side;
}

}  // namespace pluvo::app
