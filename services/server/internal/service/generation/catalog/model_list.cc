// The desktop model list: configuration flags come from the runtime's availability cache,
// keyed by the credential revision, so listing never waits for a plug-in check and a changed
// key or sign-in drops the answers taken under the old one.
#include <map>
#include <vector>

#include "services/server/internal/service/generation/catalog/configured_view.h"

namespace pluvo::service::generation::catalog {

domain::generationrecords::GenerationModelsResponse ConfiguredView::List() const {
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  if (!runtime) return {};
  const generationplugins::SharedCatalog shared = runtime->CatalogSnapshot();
  const bool catalog_pending = runtime->CatalogPending();
  contract::ModelCatalog catalog = *shared;
  plugins_.ApplyPresentation(catalog);

  std::map<std::string, bool, std::less<>> enabled;  // the policy is asked once per provider
  std::vector<contract::ModelRoute> candidates;
  for (const contract::ModelRoute& route : shared->routes) {
    if (route.status != contract::kRouteStatusAvailable) continue;
    auto [it, inserted] = enabled.try_emplace(route.provider, false);
    if (inserted) it->second = ProviderEnabled(route.provider);
    if (it->second) candidates.push_back(route);
  }

  generationplugins::CredentialRevisionFunc revision;
  if (configuration_.credentials) {
    revision = [credentials = configuration_.credentials] { return credentials->Revision(); };
  }
  // The cache belongs to the runtime, so its jobs never outlive the pointer.
  generationplugins::AvailabilityCheckFunc check = [runtime](const Context& ctx,
                                                             const contract::ModelRoute& route) {
    return runtime->Check(ctx, route.id);
  };
  // The whole shared catalog lets the cache skip comparing routes it took from that object.
  generationplugins::CachedRouteAvailability availability =
      candidates.size() == shared->routes.size()
          ? runtime->CachedAvailability(shared, revision, check)
          : runtime->CachedAvailability(candidates, revision, check);

  for (contract::ModelRoute& route : catalog.routes) {
    auto answer = availability.routes.find(route.id);
    route.configured = answer != availability.routes.end() && answer->second.configured;
    if (answer != availability.routes.end() && !answer->second.reason.empty()) {
      route.status_reason = answer->second.reason;
    }
  }

  domain::generationrecords::GenerationModelsResponse response;
  response.families = std::move(catalog.families);
  response.versions = std::move(catalog.versions);
  response.routes = std::move(catalog.routes);
  response.providers = std::move(catalog.providers);
  response.sources = std::move(catalog.sources);
  response.local_catalog_pending = catalog_pending || availability.pending;
  return response;
}

}  // namespace pluvo::service::generation::catalog
