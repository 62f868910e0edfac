/*
 * Decides from a route's kind and async flag whether the host accepts it. ValidateHostCatalog
 * walks a finished catalog and stops at the first refused route. GuardDynamicCatalogs checks no
 * catalog itself but replaces the loaders, so that the same walk runs after each successful load.
 */
#include "services/server/internal/service/generationplugins/catalog_guards.h"

#include <memory>
#include <utility>
#include <vector>

#include "packages/base/format.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::CatalogPartition;
using generationengine::CatalogSource;
using generationengine::ModelCatalog;

bool RouteAllowed(bool durable, const generationengine::ModelRoute& route) {
  // For an asynchronous image this is false || durable, so the host's durability alone decides; a
  // synchronous one passes on either host.
  if (route.kind == "image" || route.kind == "video") return !route.async || durable;
  if (route.kind == "audio" || route.kind == "text") return !route.async;
  return false;
}

CatalogSource GuardedSource(CatalogSource source) {
  if (!source.load) return source;
  source.load = [load = std::move(source.load)](const Context& ctx) -> Result<ModelCatalog> {
    Result<ModelCatalog> loaded = load(ctx);
    // A failed load holds no catalog, so it must return before *loaded is read below.
    if (!loaded.ok()) return loaded;
    PLUVO_TRY(ValidateHostCatalog(/*durable=*/true, *loaded));
    return loaded;
  };
  return source;
}

}  // namespace

Error ValidateHostCatalog(bool durable, const ModelCatalog& catalog) {
  for (const generationengine::ModelRoute& route : catalog.routes) {
    if (!RouteAllowed(durable, route)) {
      return Errorf("route %q requires a task lifecycle not yet migrated", route.id);
    }
  }
  return Error();
}

generationengine::Plugin GuardDynamicCatalogs(generationengine::Plugin plugin) {
  if (plugin.catalog_source && plugin.catalog_source->load) {
    plugin.catalog_source = GuardedSource(std::move(*plugin.catalog_source));
  }
  if (plugin.catalog_partitions) {
    // Each call lists the partitions again, so the wrapping has to happen inside the call to cover
    // every listing.
    plugin.catalog_partitions = [partitions = std::move(plugin.catalog_partitions)] {
      std::vector<CatalogPartition> listed = partitions();
      for (CatalogPartition& partition : listed) {
        partition.source = GuardedSource(std::move(partition.source));
      }
      return listed;
    };
  }
  return plugin;
}

}  // namespace pluvo::service::generationplugins
