/*
 * Filters the client's connections by plug-in id and wraps every match in a CatalogPartition whose
 * load function runs later. Building the partitions makes no plug-in call; load does, through a
 * client copy narrowed to one connection. The reply must pass ConnectionPartitionCatalog before
 * its versions and routes get out, and a refusal is returned from that load alone.
 */
#include "packages/generationengine/pluginrpc/connection_partitions.h"

#include <algorithm>
#include <chrono>

#include "packages/base/crypto.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

// Applied to routes and to versions separately, and inclusive: 2048 of each pass, 2049 of either
// fail.
constexpr size_t kMaxPartitionEntries = 2048;

bool Declared(const std::vector<std::string>& kinds, const std::string& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Id and kind must match in the same family entry, so a family declared for images does not cover
// a video version that uses its id.
bool StaticFamily(const Descriptor& descriptor, const std::string& id, const std::string& kind) {
  return std::any_of(descriptor.catalog.families.begin(), descriptor.catalog.families.end(),
                     [&](const ModelFamily& f) { return f.id == id && f.kind == kind; });
}

}  // namespace

std::vector<Connection> ConnectionSnapshot(const Client& client, const std::string& plugin_id) {
  std::vector<Connection> out;
  // An unset supplier counts as having no connections; calling an empty std::function would throw.
  if (!client.connections) return out;
  for (Connection& c : client.connections()) {
    if (c.plugin_id == plugin_id) out.push_back(std::move(c));
  }
  return out;
}

Result<ModelCatalog> ConnectionPartitionCatalog(const std::string& connection_id,
                                                const std::optional<ModelCatalog>& fetched,
                                                const Descriptor& descriptor) {
  // The test for a missing catalog comes first because the others dereference it. Stream routes
  // and nested sources are refused, not silently dropped.
  if (!fetched || fetched->routes.size() > kMaxPartitionEntries ||
      fetched->versions.size() > kMaxPartitionEntries || !fetched->text_stream_routes.empty() ||
      !fetched->sources.empty()) {
    return Error("实例工作流目录无效 / Invalid instance workflow catalog");
  }
  // Without a connection_catalog the list is empty, so any family, version or route is refused,
  // while a catalog with none of them passes.
  const std::vector<std::string>& kinds = descriptor.connection_catalog
                                              ? descriptor.connection_catalog->kinds
                                              : std::vector<std::string>{};
  for (const ProviderInfo& p : fetched->providers) {
    if (p.id != descriptor.id) return Error("plugin catalog provider mismatch");
  }
  for (const ModelFamily& f : fetched->families) {
    if (!StaticFamily(descriptor, f.id, f.kind) || !Declared(kinds, f.kind)) {
      return Error("plugin catalog family mismatch");
    }
  }
  for (const ModelVersion& v : fetched->versions) {
    if (!StaticFamily(descriptor, v.family_id, v.kind) || !Declared(kinds, v.kind)) {
      return Error("plugin catalog version capability mismatch");
    }
  }
  // The target check ties a reply to the connection it was loaded for: a load for c1 cannot
  // publish a route for c2.
  for (const ModelRoute& r : fetched->routes) {
    if (r.provider != descriptor.id || r.execution_target_id != connection_id ||
        !StaticFamily(descriptor, r.family_id, r.kind) || !Declared(kinds, r.kind) || !r.async ||
        !r.auth_keys.empty()) {
      return Error("plugin catalog route capability or target mismatch");
    }
  }
  // Providers and families were only checked; they are not copied into the result.
  ModelCatalog out;
  out.versions = fetched->versions;
  out.routes = fetched->routes;
  return out;
}

std::vector<CatalogPartition> ConnectionPartitions(const Client& client,
                                                   const Descriptor& descriptor) {
  std::vector<CatalogPartition> out;
  if (!descriptor.connection_catalog) return out;
  const ConnectionCatalogDeclaration& declaration = *descriptor.connection_catalog;
  for (const Connection& connection : ConnectionSnapshot(client, descriptor.id)) {
    // The copy's supplier returns just this connection, captured by value, so later edits show up
    // only in newly built partitions.
    Client scoped = client;
    scoped.connections = [connection] { return std::vector<Connection>{connection}; };
    // The NUL byte keeps the two fields apart: endpoint "ab" with label "c" hashes differently
    // from "a" with "bc". The enabled flag is not hashed and travels in disabled.
    CatalogPartition partition{.target_id = connection.id,
                               .revision = crypto::Sha256Hex(
                                   connection.endpoint + std::string(1, '\0') + connection.label),
                               .disabled = !connection.enabled};
    partition.source = CatalogSource{
        .label = connection.label,
        .refresh_interval = std::chrono::seconds(declaration.refresh_interval_seconds),
        .refresh_timeout = std::chrono::seconds(declaration.refresh_timeout_seconds),
        .load = [scoped, descriptor,
                 id = connection.id](const Context& ctx) -> Result<ModelCatalog> {
          PLUVO_ASSIGN_OR_RETURN(Reply reply, scoped.Call(ctx, Request{.method = "catalog"}));
          return ConnectionPartitionCatalog(id, reply.catalog, descriptor);
        }};
    out.push_back(std::move(partition));
  }
  return out;
}

}  // namespace pluvo::generationengine::pluginrpc
