// The routes text completion runs on: a named text route, or the default one, preferring a
// configured route of the smallest positive default priority; and the text route that
// understands images.
#include <algorithm>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"

namespace pluvo::service::generation::catalog {
namespace {

// Chooses a route by scanning a snapshot of the catalog and asking the configured check about the
// candidates. TextRoute and VisionRoute share one order: the installation error first, then a
// named route without any fallback, and a search only when the name is blank. VisionRoute starts
// its search from TextRoute's default and scans for itself when that route takes no reference
// URLs. Routes are handled as pointers into the snapshot while choosing and copied on return.
bool IsText(const contract::ModelRoute& route) { return route.kind == contract::kKindText; }

// Decides Configured at most once per route: each decision may run a plug-in check.
class ConfiguredMemo {
 public:
  explicit ConfiguredMemo(const ConfiguredView& view) : view_(view) {}
  // The false inserted first is a placeholder, replaced at once by the real decision. Keys are
  // addresses, so a memo holds good only while the catalog it was asked about is alive.
  bool operator()(const contract::ModelRoute& route) {
    auto [it, inserted] = known_.try_emplace(&route, false);
    if (inserted) it->second = view_.Configured(route);
    return it->second;
  }

 private:
  const ConfiguredView& view_;
  std::map<const contract::ModelRoute*, bool> known_;
};

}  // namespace

Result<contract::ModelRoute> ConfiguredView::TextRoute(const std::string& route_id) const {
  if (plugins_.installation_error()) return plugins_.installation_error();
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  // Holding the shared snapshot keeps the route pointers gathered below valid. Without a runtime
  // an empty catalog stands in, so a named route is unknown and a blank name ends at the no-route
  // message.
  const generationplugins::SharedCatalog catalog =
      runtime ? runtime->CatalogSnapshot() : std::make_shared<const contract::ModelCatalog>();
  const std::string id = strings::TrimSpaceCopy(route_id);

  if (!id.empty()) {
    auto found = std::find_if(catalog->routes.begin(), catalog->routes.end(),
                              [&](const contract::ModelRoute& route) { return route.id == id; });
    if (found == catalog->routes.end()) return Errorf("unknown generation route %q", id);
    if (!IsText(*found)) return Errorf("generation route %q is not a text route", id);
    // A named route that fails the check returns the check's own reason instead of falling back to
    // another route.
    PLUVO_TRY(RequireConfigured(*found));
    return *found;
  }

  std::vector<const contract::ModelRoute*> text;
  for (const contract::ModelRoute& route : catalog->routes) {
    if (IsText(route)) text.push_back(&route);
  }
  ConfiguredMemo configured(*this);
  std::vector<const contract::ModelRoute*> prioritised;
  // Priorities of zero or less are left out. Catalog priorities 0, 5, 2, 3 become 2, 3, 5 after
  // the sort, which is stable so that equal priorities keep their catalog order.
  std::copy_if(text.begin(), text.end(), std::back_inserter(prioritised),
               [](const contract::ModelRoute* route) { return route->default_priority > 0; });
  // Checked in priority order, so the first configured one is the one with the smallest.
  std::stable_sort(prioritised.begin(), prioritised.end(),
                   [](const contract::ModelRoute* a, const contract::ModelRoute* b) {
                     return a->default_priority < b->default_priority;
                   });
  for (const contract::ModelRoute* route : prioritised) {
    if (configured(*route)) return *route;
  }
  // Covers every text route in catalog order. The prioritised ones are met again here, but the
  // memo already holds their answer, so no check runs twice.
  for (const contract::ModelRoute* route : text) {
    if (configured(*route)) return *route;
  }
  // Nothing was configured, so the first available route is asked why, and its reason becomes the
  // answer. The return is reached only if that check passes after all.
  for (const contract::ModelRoute* route : text) {
    if (route->status != contract::kRouteStatusAvailable) continue;
    PLUVO_TRY(RequireConfigured(*route));
    return *route;
  }
  return Error(std::string(kNoTextRouteMessage));
}

Result<contract::ModelRoute> ConfiguredView::VisionRoute(const std::string& route_id) const {
  if (plugins_.installation_error()) return plugins_.installation_error();
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  const std::string id = strings::TrimSpaceCopy(route_id);

  if (!id.empty()) {
    std::optional<contract::ModelRoute> route =
        runtime ? runtime->FindRoute(id) : std::optional<contract::ModelRoute>();
    // An unknown id, a route of another kind and a text route without reference URLs share one
    // message.
    if (!route || !IsText(*route) || !route->supports_reference_urls) {
      return Error(std::string(kNoVisionDeclaredMessage));
    }
    PLUVO_TRY(RequireConfigured(*route));
    return std::move(*route);
  }

  Result<contract::ModelRoute> text = TextRoute("");
  // An error from TextRoute is not passed on, since the scan below may still find a route. The id
  // is looked up again because TextRoute worked from a snapshot of its own.
  if (text.ok() && text->supports_reference_urls && runtime && runtime->FindRoute(text->id)) {
    return text;
  }
  if (runtime) {
    const generationplugins::SharedCatalog catalog = runtime->CatalogSnapshot();
    // Catalog order decides here, and default priority plays no part.
    for (const contract::ModelRoute& route : catalog->routes) {
      if (IsText(route) && route.supports_reference_urls && Configured(route)) return route;
    }
  }
  return Error(std::string(kNoVisionConfiguredMessage));
}

}  // namespace pluvo::service::generation::catalog
