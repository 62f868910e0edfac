// Connection-scoped catalogs of a plug-in: one partition per user connection, each loaded by
// its own plug-in call and checked against the plug-in's static catalog before use.
//
//   std::vector<CatalogPartition> parts = ConnectionPartitions(client, descriptor);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/generationengine/catalog_source.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc {

// What the host supplies per declared connection binding; the host assembly builds them.
struct ConnectionSource {
  std::string owner_id;  // the package that owns the binding
  std::function<std::vector<Connection>()> snapshot;
  std::function<Result<ConnectionLease>(const Context&)> use;
};

// The client's connections of one plug-in, in the supplier's order.
std::vector<Connection> ConnectionSnapshot(const Client& client, const std::string& plugin_id);

// The versions and routes of a fetched partition catalog, or the first rule it breaks.
Result<ModelCatalog> ConnectionPartitionCatalog(const std::string& connection_id,
                                                const std::optional<ModelCatalog>& fetched,
                                                const Descriptor& descriptor);

// The partitions of the current snapshot.
std::vector<CatalogPartition> ConnectionPartitions(const Client& client,
                                                   const Descriptor& descriptor);

}  // namespace pluvo::generationengine::pluginrpc
