// The subscription sign-in of the settings module: the pi account manager over the pi
// bundle of the agent bin directory and the private pi home, admitted by the runtime
// manager, offered only while one plug-in owns "pi-account@1", and closed as the lease
// "pi-account". A missing or unsupported bundle leaves its paths empty, and the manager
// then answers that the service is unavailable.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/service/agent/engine/pi/bundle.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/piaccount/manager.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {

Error ApplicationAssembly::WirePiAccount(const kernel::ModuleContext& module) {
  namespace piaccount = service::providerconnection::piaccount;
  namespace engine_pi = service::agent::engine::pi;
  Result<std::string> executable = engine_pi::ResolvePiExecutable(config.agent_bin_dir);
  Result<std::string> extension = engine_pi::ResolvePiExtension(config.agent_bin_dir, true);
  auto manager = std::make_shared<piaccount::Manager>(executable.ok() ? *executable : "", pi_home,
                                                      extension.ok() ? *extension : "");
  if (runtime_manager) {
    std::weak_ptr<service::runtimemanager::Manager> runtime = runtime_manager;
    manager->SetWorkspaceAdmission([runtime](const Context& ctx) -> Result<std::function<void()>> {
      std::shared_ptr<service::runtimemanager::Manager> held = runtime.lock();
      return service::runtimemanager::BeginWorkspaceUse(held.get(), ctx);
    });
  }
  if (model_connection_profiles) {
    std::weak_ptr<service::providerconnection::models::Connections> connections =
        model_connection_profiles;
    manager->SetAvailabilityResolver([connections](const Context& ctx, bool signed_in) {
      auto held = connections.lock();
      return held != nullptr && held->DefaultAvailable(ctx, signed_in);
    });
  }
  std::weak_ptr<service::modelplugins::Service> plugins = model_plugins;
  manager->SetPluginAvailability([plugins] {
    auto held = plugins.lock();
    return held != nullptr &&
           !held->AgentServiceOwner(service::providerconnection::models::kPiAccountService).empty();
  });
  manager->SetPluginAdmission([plugins]() -> Result<std::function<void()>> {
    auto held = plugins.lock();
    if (!held) return Error("Agent service is unavailable or ambiguous");
    PLUVO_ASSIGN_OR_RETURN(auto release,
                           held->AcquireAgentService(
                               service::providerconnection::models::kPiAccountService));
    return std::function<void()>(std::move(release));
  });
  PLUVO_TRY(OwnApplicationResource(module, "pi-account",
                                   [manager](const Context& ctx) { return manager->Close(ctx); }));
  pi_account = std::move(manager);
  return Error();
}

}  // namespace pluvo::app
