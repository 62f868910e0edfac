// The provider sign-in registry of the settings module: built over the credential service,
// admitted by the runtime manager, closed as the lease "provider-connections" (its owned CLI
// sign-ins with it). Without the
// settings database there are no credentials, and the sign-in routes answer that the
// service is unavailable.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {

Error ApplicationAssembly::WireProviderConnections(const kernel::ModuleContext& module) {
  namespace login = service::providerconnection::login;
  if (!credentials) return Error();
  auto connections =
      std::make_shared<login::Service>(std::make_shared<login::CredentialsOver>(credentials));
  // Sign-ins run inside the runtime manager's workspace admission, and an open sign-in keeps
  // the runtime directory from moving underneath it.
  if (runtime_manager) {
    std::weak_ptr<service::runtimemanager::Manager> manager = runtime_manager;
    connections->SetWorkspaceAdmission(
        [manager](const Context& ctx) -> Result<std::function<void()>> {
          std::shared_ptr<service::runtimemanager::Manager> held = manager.lock();
          return service::runtimemanager::BeginWorkspaceAdmission(held.get(), ctx);
        });
    std::weak_ptr<login::Service> logins = connections;
    // Generation work counts too; its module is wired later, so it is looked up per check.
    runtime_manager->SetWorkspaceBusyCheck([this, logins](const Context& ctx) -> Result<bool> {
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
  PLUVO_TRY(OwnApplicationResource(
      module, "provider-connections",
      [connections](const Context& ctx) { return connections->Close(ctx); }));
  provider_connections = std::move(connections);
  return Error();
}

}  // namespace pluvo::app
