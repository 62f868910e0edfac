/*
 * Reads the plug-in runtime's catalog and turns a message or a task's route id into a route
 * declaration. Operations that return a Result begin with RequireRuntime and pass its error on,
 * while the snapshots and the refresh go through InstalledRuntime and give an empty value or do
 * nothing when it is null. Both gates test the same conditions, so once RequireRuntime succeeds
 * runtime_ can be dereferenced directly.
 */
#include "services/server/internal/service/generation/catalog/plugin_view.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"

namespace pluvo::service::generation::catalog {
namespace {

// The default route of a kind: available, a positive default priority, the provider when
// one is named; the smallest priority wins and the earlier route a tie. Empty when none.
std::string DefaultRouteID(const contract::ModelCatalog& catalog, const std::string& kind,
                           const std::string& provider) {
  const contract::ModelRoute* best = nullptr;
  for (const contract::ModelRoute& route : catalog.routes) {
    if (route.kind != kind || route.status != contract::kRouteStatusAvailable ||
        route.default_priority <= 0 || (!provider.empty() && route.provider != provider)) {
      continue;
    }
    // The strict comparison keeps the earlier route on a tie: with priorities 20, 10, 10 the
    // second route wins.
    if (!best || route.default_priority < best->default_priority) best = &route;
  }
  return best ? best->id : "";
}

// A field the message names (non-blank) that the route no longer has.
bool Contradicts(const std::string& asked, const std::string& actual) {
  // Only the asked value is trimmed, so " m1 " matches "m1" and a value of spaces names nothing.
  std::string_view given = strings::TrimSpace(asked);
  return !given.empty() && given != actual;
}

}  // namespace

generationplugins::Runtime* PluginView::InstalledRuntime() const {
  // An installation error hides even a runtime that is present. The pointer is borrowed from
  // runtime_, so the caller must not keep it beyond the runtime's life.
  if (installation_error_ || !runtime_ || !runtime_->Present()) return nullptr;
  return runtime_.get();
}

Error PluginView::RequireRuntime() const {
  if (installation_error_) return installation_error_;
  if (!runtime_ || !runtime_->Present()) return generationplugins::ErrPluginsNotInstalled();
  return Error();
}

contract::ModelCatalog PluginView::Snapshot() const {
  generationplugins::Runtime* runtime = InstalledRuntime();
  if (!runtime) return {};
  generationplugins::SharedCatalog shared = runtime->CatalogSnapshot();
  // Copies the lists, so a caller can apply presentation rules to the result without touching the
  // shared catalog.
  contract::ModelCatalog out;
  out.families = shared->families;
  out.versions = shared->versions;
  out.routes = shared->routes;
  out.providers = shared->providers;
  return out;
}

contract::ModelCatalog PluginView::DeclarationCatalog() const {
  generationplugins::Runtime* runtime = InstalledRuntime();
  return runtime ? runtime->Catalog() : contract::ModelCatalog{};
}

std::vector<contract::ProviderCredentials> PluginView::CredentialSnapshot() const {
  generationplugins::Runtime* runtime = InstalledRuntime();
  return runtime ? runtime->CredentialGroups() : std::vector<contract::ProviderCredentials>{};
}

std::vector<contract::ProviderSetup> PluginView::SetupSnapshot() const {
  generationplugins::Runtime* runtime = InstalledRuntime();
  return runtime ? runtime->Setups() : std::vector<contract::ProviderSetup>{};
}

Result<contract::ModelRoute> PluginView::ResolveRoute(
    const Context& /*ctx*/,
    const domain::generationrecords::GenerationMessageRequest& message) const {
  PLUVO_TRY(RequireRuntime());
  std::string route_id = message.route_id;
  // The image fallback serves only the choice of a default. Resolve below still gets the kind as
  // the message gave it, possibly empty.
  if (route_id.empty()) {
    const std::string kind =
        message.kind.empty() ? std::string(contract::kKindImage) : message.kind;
    route_id = DefaultRouteID(*runtime_->CatalogSnapshot(), kind, message.provider);
  }
  PLUVO_ASSIGN_OR_RETURN(contract::ModelRoute route,
                         runtime_->Resolve(message.kind, route_id, message.provider));
  if (Contradicts(message.family_id, route.family_id) ||
      Contradicts(message.version_id, route.version_id) ||
      Contradicts(message.model, route.model)) {
    return Error(std::string(kRouteChangedMessage));
  }
  return route;
}

Result<contract::ModelRoute> PluginView::RouteForTaskID(const Context& /*ctx*/,
                                                        const std::string& task_route_id) const {
  PLUVO_TRY(RequireRuntime());
  const std::string_view trimmed = strings::TrimSpace(task_route_id);
  const size_t colon = trimmed.find(':');
  // Splits at the first colon: "r1:a:b" gives "r1", while "r1" and ":a" are refused.
  if (colon == std::string_view::npos || colon == 0) {
    return Error(std::string(kUnknownTaskRouteMessage));
  }
  std::optional<contract::ModelRoute> route =
      runtime_->FindRoute(std::string(trimmed.substr(0, colon)));
  if (!route) return Error(std::string(kUnknownTaskRouteMessage));
  return std::move(*route);
}

Result<std::optional<contract::ModelRoute>> PluginView::LookupRouteDeclaration(
    const std::string& route_id) const {
  PLUVO_TRY(RequireRuntime());
  // An unknown id is a success holding an empty optional, unlike in RouteForTaskID, where it is an
  // error.
  return runtime_->FindRoute(route_id);
}

void PluginView::RequestRefresh() const {
  if (generationplugins::Runtime* runtime = InstalledRuntime()) runtime->RequestCatalogRefresh();
}

}  // namespace pluvo::service::generation::catalog
