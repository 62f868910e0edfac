// The provider sign-in registry of the settings module: built over the credential service,
// closed as the lease "provider-connections" (its owned CLI sign-ins with it). Without the
// settings database there are no credentials, and the sign-in routes answer that the
// service is unavailable.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/providerconnection/login/service.h"

namespace pluvo::app {

Error ApplicationAssembly::WireProviderConnections(const kernel::ModuleContext& module) {
  namespace login = service::providerconnection::login;
  if (!credentials) return Error();
  auto connections =
      std::make_shared<login::Service>(std::make_shared<login::CredentialsOver>(credentials));
  PLUVO_TRY(OwnApplicationResource(
      module, "provider-connections",
      [connections](const Context& ctx) { return connections->Close(ctx); }));
  provider_connections = std::move(connections);
  return Error();
}

}  // namespace pluvo::app
