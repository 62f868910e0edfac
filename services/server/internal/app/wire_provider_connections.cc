// The provider sign-ins of the settings module, which the runtime module builds: generation
// work counts as a busy workspace too, so the runtime directory does not move while either
// runs.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {

void ApplicationAssembly::WireProviderConnections() {
  namespace login = service::providerconnection::login;
  std::shared_ptr<login::Service> connections = runtime_module->Connections;
  std::shared_ptr<service::runtimemanager::Manager> manager = runtime_module->Manager;
  if (!connections || !manager) return;
  std::weak_ptr<login::Service> logins = connections;
  // The generation module is wired later, so it is looked up per check.
  manager->SetWorkspaceBusyCheck([this, logins](const Context& ctx) -> Result<bool> {
    std::shared_ptr<login::Service> held = logins.lock();
    if (held != nullptr && held->WorkspaceBusy()) return true;
    if (generation_module && generation_module->Service) {
      auto [busy, err] = generation_module->Service->WorkspaceBusy(ctx);
      if (err) return err;
      return busy;
    }
    return false;
  });
}

}  // namespace pluvo::app
