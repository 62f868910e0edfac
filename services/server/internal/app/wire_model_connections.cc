// Part of module settings: the model connection service the runtime module builds learns
// the plug-ins that declare profile rules and the agent connections they declare over
// provider settings.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/runtime/agent_connections.h"
#include "services/server/internal/app/runtime/module.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {
namespace {

namespace models = service::providerconnection::models;

// The agent declarations of the usable plug-ins, in the package manager's order; each
// declared connection is available while its plug-in is usable. Weak: the package manager's
// plug-in host holds this service (the compatible-text plug-in reads its profiles).
class PluginDeclarations final : public models::ProfileDeclarations {
 public:
  explicit PluginDeclarations(std::weak_ptr<service::modelplugins::Service> plugins)
      : plugins_(std::move(plugins)) {}
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    std::vector<models::AgentDeclaration> out;
    std::shared_ptr<service::modelplugins::Service> plugins = plugins_.lock();
    if (!plugins) return out;
    for (const service::modelplugins::Installation& installed : plugins->List()) {
      if (!installed.Usable() || !installed.manifest.contributions) continue;
      out.push_back({installed.manifest.id, installed.manifest.contributions->Clone()});
    }
    return out;
  }
  bool ConnectionAvailable(std::string_view) override { return true; }

 private:
  std::weak_ptr<service::modelplugins::Service> plugins_;
};

}  // namespace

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
