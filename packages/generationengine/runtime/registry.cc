/*
 * Builds and ends the registry and serves its plain reads. The plug-ins are merged before a
 * Registry exists, and the constructor takes over the merged tables. The list reads copy under
 * mu_, while the two lookups by plug-in id take plugins_mu_ alone.
 */
#include "packages/generationengine/runtime/registry.h"

#include <algorithm>

namespace pluvo::generationengine::runtime {

// Members are initialised in the order the header declares them: history_ copies owners_ after
// that is filled, and the scheduler gets the address of a queue_limit_ that already exists.
Registry::Registry(internal::MergedPlugins merged)
    : catalog_(std::move(merged.catalog)),
      credentials_(std::move(merged.credentials)),
      plugins_(std::move(merged.plugins)),
      owners_(std::move(merged.owners)),
      routes_(std::move(merged.routes)),
      order_(std::move(merged.order)),
      catalogs_(std::move(merged.catalogs)),
      sources_(std::move(merged.sources)),
      history_(owners_),
      scheduler_(SchedulerHost{
          .find_plugin = [this](const std::string& id) { return GetPlugin(id); },
          .limit_resolver = &queue_limit_,
      }) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Registry::~Registry() {
  // Cancelled before the members go, so that loads running under this context can end before their
  // threads are joined.
  cancel_();
  scheduler_.Close();
}

// A failed merge returns its error before any registry is built.
Result<std::unique_ptr<Registry>> NewRegistry(const std::vector<Plugin>& plugins) {
  PLUVO_ASSIGN_OR_RETURN(internal::MergedPlugins merged, internal::MergePlugins(plugins));
  return std::unique_ptr<Registry>(new Registry(std::move(merged)));
}

ModelCatalog Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  ModelCatalog out = catalog_.Clone();
  for (const std::string& id : order_) {
    // A plug-in without a catalog source adds no status.
    if (auto it = sources_.find(id); it != sources_.end()) out.sources.push_back(it->second.status);
  }
  // The partition table's key order is plug-in id, then target id, in byte order.
  for (const auto& [key, partition] : partitions_) out.sources.push_back(partition.status);
  return out;
}

std::vector<CredentialSpec> Registry::Credentials() const {
  std::lock_guard lock(mu_);
  std::vector<CredentialSpec> out;
  out.reserve(credentials_.size());
  for (const CredentialSpec& spec : credentials_) out.push_back(spec.Clone());
  return out;
}

std::vector<ProviderCredentials> Registry::CredentialGroups() const {
  std::lock_guard lock(mu_);
  std::vector<ProviderCredentials> out;
  for (const std::string& id : order_) {
    // Reading under mu_ alone is enough, because writers hold both locks. The lookup throws if
    // order_ names a plug-in without a record, so the two must change together.
    const Plugin& plugin = *plugins_.at(id);
    if (plugin.credentials.empty()) continue;
    out.push_back({.provider_id = id, .credentials = plugin.credentials});
  }
  return out;
}

std::vector<ProviderSetup> Registry::Setups() const {
  std::lock_guard lock(mu_);
  std::vector<ProviderSetup> out;
  for (const std::string& id : order_) {
    const Plugin& plugin = *plugins_.at(id);
    if (plugin.setup) out.push_back({.provider_id = id, .capability = *plugin.setup});
  }
  return out;
}

bool Registry::HasPlugin(const std::string& plugin_id) const {
  std::shared_lock lock(plugins_mu_);
  return plugins_.count(plugin_id) != 0;
}

// The scheduler calls this through find_plugin. Taking mu_ here could deadlock, since mu_ comes
// before the scheduler's lock. The shared pointer keeps the record alive after the plug-in is
// replaced or removed.
std::shared_ptr<const Plugin> Registry::GetPlugin(const std::string& plugin_id) const {
  std::shared_lock lock(plugins_mu_);
  auto it = plugins_.find(plugin_id);
  return it == plugins_.end() ? nullptr : it->second;
}

}  // namespace pluvo::generationengine::runtime
