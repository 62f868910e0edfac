// The subscription sign-in of the settings module, which the runtime module builds over the
// pi bundle and the private pi home: it is offered only while one plug-in owns
// "pi-account@1", and each sign-in holds that plug-in's admission.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/piaccount/manager.h"

namespace pluvo::app {

void ApplicationAssembly::WirePiAccount() {
  if (!pi_account) return;
  std::weak_ptr<service::modelplugins::Service> plugins = model_plugins;
  pi_account->SetPluginAvailability([plugins] {
    auto held = plugins.lock();
    return held != nullptr &&
           !held->AgentServiceOwner(service::providerconnection::models::kPiAccountService).empty();
  });
  pi_account->SetPluginAdmission([plugins]() -> Result<std::function<void()>> {
    auto held = plugins.lock();
    if (!held) return Error("Agent service is unavailable or ambiguous");
    PLUVO_ASSIGN_OR_RETURN(auto release,
                           held->AcquireAgentService(
                               service::providerconnection::models::kPiAccountService));
    return std::function<void()>(std::move(release));
  });
}

}  // namespace pluvo::app
