// Small, valid plug-in records for the registry's tests: one family, version and provider
// per kind, and synchronous routes that are never run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/generationengine/plugin.h"

namespace pluvo::generationengine::runtime::testing {

inline ModelRoute TestRoute(const std::string& id, const Kind& kind = "image",
                            const std::string& target = "") {
  ModelRoute route;
  route.id = id;
  route.family_id = "fam-" + kind;
  route.version_id = "ver-" + kind;
  route.provider = "prov";
  route.kind = kind;
  route.adapter = "test";
  route.label = id;
  route.execution_target_id = target;
  route.status = "available";
  return route;
}

// Shared catalog entries for the routes' kinds, equal in every plug-in that declares them.
inline void AddCatalogEntries(ModelCatalog& catalog, const Kind& kind) {
  for (const ModelFamily& f : catalog.families) {
    if (f.kind == kind) return;
  }
  catalog.families.push_back({.id = "fam-" + kind, .label = kind, .kind = kind});
  catalog.versions.push_back(
      {.id = "ver-" + kind, .family_id = "fam-" + kind, .label = kind, .kind = kind});
  if (catalog.providers.empty()) catalog.providers.push_back({.id = "prov", .label = "Provider"});
}

inline Plugin TestPlugin(const std::string& id, const std::vector<ModelRoute>& routes) {
  Plugin plugin;
  plugin.id = id;
  plugin.catalog.providers.push_back({.id = "prov", .label = "Provider"});
  for (const ModelRoute& route : routes) {
    AddCatalogEntries(plugin.catalog, route.kind);
    plugin.catalog.routes.push_back(route);
  }
  plugin.create = [](const Context&, const ModelRoute&) -> Result<std::shared_ptr<Provider>> {
    return Error("test provider is not run");
  };
  return plugin;
}

inline Plugin TestPlugin(const std::string& id, const std::vector<std::string>& route_ids) {
  std::vector<ModelRoute> routes;
  for (const std::string& route_id : route_ids) routes.push_back(TestRoute(route_id));
  return TestPlugin(id, routes);
}

}  // namespace pluvo::generationengine::runtime::testing
