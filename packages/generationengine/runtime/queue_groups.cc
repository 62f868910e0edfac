// Queue inspection: the groups of the scheduler merged with the groups the registered
// plug-ins, their catalogs and their connections would use. The registry lock is held only
// for the snapshot; the partition hooks, queue resolution and the scheduler lock for
// themselves, so concurrent changes may show in some passes and not in others.
#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

using GroupKey = std::tuple<std::string, std::string, std::string>;  // plug-in, target, route
using StatusKey = std::pair<std::string, std::string>;               // plug-in, target

// A catalog source or partition state and, for a partition, the revision it was taken at.
struct KnownCatalogStatus {
  CatalogSourceStatus status;
  std::string revision;
};

// Partition hooks are plug-in code: one that throws lists nothing.
std::vector<CatalogPartition> ListPartitionsForInspection(const Plugin& plugin) {
  try {
    return plugin.catalog_partitions();
  } catch (...) {
    return {};
  }
}

std::string InspectionLabel(const Plugin* plugin, const std::string& plugin_id) {
  if (plugin != nullptr && plugin->catalog.providers.size() == 1 &&
      !plugin->catalog.providers[0].label.empty()) {
    return plugin->catalog.providers[0].label;
  }
  return plugin_id;
}

// Whether a call of the plug-in that names no route shares one pool for the plug-in.
bool NeedsPluginWideGroup(const Plugin& plugin, const ModelCatalog& catalog) {
  if (catalog.routes.empty() || plugin.catalog_source) return true;
  return std::any_of(catalog.routes.begin(), catalog.routes.end(), [&](const ModelRoute& route) {
    return plugin.route_queue_policies.count(route.id) == 0 &&
           plugin.SupportsConcurrency(route.kind);
  });
}

// A new group's entry: who it is, its limit, and the policy and reference the plug-in
// declares for it; a group of a plug-in that is gone is a local guard of a removed catalog.
void FillInspection(QueueInspection& e, const Plugin* plugin, const std::string& plugin_id,
                    const std::string& target_id, const std::string& route_id, int limit) {
  e.label = InspectionLabel(plugin, plugin_id);
  e.plugin_id = plugin_id;
  e.target_id = target_id;
  e.route_id = route_id;
  e.limit = limit;
  e.scope = std::string(kQueueScopePlugin);
  e.policy_source = std::string(kPolicySourceRuntime);
  e.catalog_state = std::string(kCatalogStateRemoved);
  if (plugin == nullptr) {
    e.reference = std::string(kReferenceLocalGuard);
    return;
  }
  for (const CredentialSpec& credential : plugin->credentials) {
    e.credential_ids.push_back(credential.id);
  }
  if (auto policy = route_id.empty() ? plugin->route_queue_policies.end()
                                     : plugin->route_queue_policies.find(route_id);
      policy != plugin->route_queue_policies.end()) {
    e.reference = policy->second.reference;
    e.reference_url = policy->second.reference_url;
    e.rate_limit = policy->second.rate_limit;
  }
  if (e.reference.empty()) e.reference = std::string(kReferenceLocalGuard);
  if (plugin->queue_policy) {
    e.scope = plugin->queue_policy->scope;
    if (plugin->queue_policy->target_limit) {
      e.policy_source = std::string(kPolicySourceConnection);
    }
  }
  if (!route_id.empty()) {
    e.scope = std::string(kQueueInspectionScopeModel);
    e.policy_source = std::string(kPolicySourceModel);
  }
}

}  // namespace

std::vector<QueueInspection> Registry::InspectQueues() const {
  ModelCatalog catalog;
  std::map<std::string, std::string> owners;
  std::map<std::string, internal::PluginRecord> plugins;
  std::map<std::string, ModelCatalog> catalogs;
  std::map<StatusKey, KnownCatalogStatus> statuses;
  {
    std::lock_guard lock(mu_);
    catalog = catalog_.Clone();
    owners = owners_;
    plugins = plugins_;
    catalogs = catalogs_;
    for (const auto& [plugin_id, source] : sources_) {
      statuses[{plugin_id, ""}] = {.status = source.status};
    }
    for (const auto& [key, partition] : partitions_) {
      statuses[key] = {.status = partition.status, .revision = partition.spec.revision};
    }
  }
  auto find_plugin = [&](const std::string& plugin_id) -> const Plugin* {
    auto it = plugins.find(plugin_id);
    return it == plugins.end() ? nullptr : it->second.get();
  };

  std::map<GroupKey, QueueInspection> entries;
  auto entry = [&](const std::string& plugin_id, const std::string& target_id,
                   const std::string& route_id) -> QueueInspection& {
    auto [it, created] = entries.try_emplace({plugin_id, target_id, route_id});
    QueueInspection& e = it->second;
    if (!created) return e;
    FillInspection(
        e, find_plugin(plugin_id), plugin_id, target_id, route_id,
        QueueFor({.plugin_id = plugin_id, .route_id = route_id, .target_id = target_id}).limit);
    return e;
  };

  // Plug-ins: their plug-in wide group and the current list of their connections.
  for (const auto& [plugin_id, record] : plugins) {
    const Plugin& plugin = *record;
    if (plugin.concurrency_kinds.empty()) continue;
    auto current = catalogs.find(plugin_id);
    const ModelCatalog& own = current != catalogs.end() ? current->second : plugin.catalog;
    if (NeedsPluginWideGroup(plugin, own) &&
        (!plugin.queue_policy || plugin.queue_policy->scope == kQueueScopePlugin)) {
      entry(plugin_id, "", "").catalog_state = std::string(kCatalogStateStatic);
    }
    if (!plugin.catalog_partitions) continue;
    for (const CatalogPartition& partition : ListPartitionsForInspection(plugin)) {
      if (partition.target_id.empty()) continue;
      const StatusKey key{plugin_id, partition.target_id};
      auto known = statuses.find(key);
      if (known != statuses.end() && known->second.revision == partition.revision &&
          (known->second.status.state == "disabled") == partition.disabled) {
        continue;
      }
      KnownCatalogStatus fresh{.revision = partition.revision};
      fresh.status.plugin_id = plugin_id;
      fresh.status.target_id = partition.target_id;
      fresh.status.label = partition.source.label;
      fresh.status.state = partition.disabled ? "disabled" : "pending";
      statuses[key] = std::move(fresh);
    }
  }

  // Catalog sources and connections: the state of the group they feed.
  for (const auto& [key, known] : statuses) {
    const Plugin* plugin = find_plugin(key.first);
    if (plugin == nullptr || plugin->concurrency_kinds.empty()) continue;
    const QueueSpec spec = QueueFor({.plugin_id = key.first, .target_id = key.second});
    QueueInspection& e = entry(spec.plugin_id, spec.target_id, spec.route_id);
    e.catalog_state = known.status.state;
    if (!spec.target_id.empty()) e.target_label = known.status.label;
  }

  // Routes, in catalog order, each in the group it would queue in.
  std::map<std::string, std::string> version_labels;
  for (const ModelVersion& version : catalog.versions) version_labels[version.id] = version.label;
  for (const ModelRoute& route : catalog.routes) {
    auto owner = owners.find(route.id);
    if (owner == owners.end()) continue;
    const Plugin* plugin = find_plugin(owner->second);
    if (plugin == nullptr || !plugin->SupportsConcurrency(route.kind)) continue;
    const QueueSpec spec = QueueFor({.plugin_id = owner->second,
                                     .route_id = route.id,
                                     .target_id = route.execution_target_id,
                                     .kind = route.kind});
    QueueInspection& e = entry(spec.plugin_id, spec.target_id, spec.route_id);
    if (e.catalog_state == kCatalogStateRemoved) e.catalog_state = std::string(kCatalogStateStatic);
    if (e.target_label.empty() && !spec.target_id.empty()) {
      e.target_label = route.execution_target_label;
    }
    QueueRoute listed{.id = route.id, .kind = route.kind, .status = route.status};
    auto version = version_labels.find(route.version_id);
    listed.label = version != version_labels.end() && !version->second.empty() ? version->second
                   : !route.label.empty()                                      ? route.label
                                                                               : route.id;
    e.routes.push_back(std::move(listed));
  }

  // Live groups: their own state replaces the expected one.
  for (const QueueStatus& live : Queues()) {
    const QueueSpec spec = QueueFor(
        {.plugin_id = live.plugin_id, .route_id = live.route_id, .target_id = live.target_id});
    if (spec.bypass_concurrency) continue;
    static_cast<QueueStatus&>(entry(live.plugin_id, live.target_id, live.route_id)) = live;
  }

  std::vector<QueueInspection> out;
  out.reserve(entries.size());
  for (auto& [key, e] : entries) {  // the map's key order is the answer's order
    std::sort(e.routes.begin(), e.routes.end(),
              [](const QueueRoute& a, const QueueRoute& b) { return a.id < b.id; });
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pluvo::generationengine::runtime
