// Background catalog loads: one per catalog source and one per connection partition, each
// on its own thread with its own deadline, never two at once for one source or partition.
// A loaded catalog is held to every rule of the registry and published only when the whole
// merged candidate is valid; a failed load keeps the last published catalog in force.
#include <exception>
#include <set>
#include <string_view>

#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

constexpr auto kDefaultRefreshInterval = std::chrono::seconds(30);
constexpr auto kDefaultRefreshTimeout = std::chrono::seconds(5);
constexpr size_t kMaxPartitions = 128;
constexpr size_t kMaxTargetIDBytes = 128;
constexpr std::string_view kRefreshFailed = "目录刷新失败，请检查连接和工作流配置后重试";
constexpr std::string_view kInvalidPartitions = "连接配置无效，请检查后重试";

// Loader code belongs to the plug-in: a throw becomes a failed load.
Result<ModelCatalog> RunLoad(const CatalogSource& source, const Context& ctx) {
  // Nothing may escape from here. The refresh functions still have to clear the refreshing flag
  // and call EndPluginLocked after the load, and an exception would skip both.
  try {
    Result<ModelCatalog> loaded = source.load(ctx);
    // A catalog that arrives after its deadline is not taken.
    if (loaded.ok() && ctx.Done()) return ctx.Err();
    return loaded;
  } catch (const std::exception& e) {
    return Error(std::string("catalog loader failed: ") + e.what());
  } catch (...) {
    return Error("catalog loader failed");
  }
}

// Changes the source in place: a zero duration becomes the default, and a negative one makes the
// source unusable.
bool NormaliseSource(CatalogSource& source) {
  if (!source.load || source.refresh_interval.count() < 0 || source.refresh_timeout.count() < 0) {
    return false;
  }
  if (source.refresh_interval.count() == 0) source.refresh_interval = kDefaultRefreshInterval;
  if (source.refresh_timeout.count() == 0) source.refresh_timeout = kDefaultRefreshTimeout;
  return true;
}

// The list, normalised, when every entry is usable; nothing when one is not.
std::optional<std::vector<CatalogPartition>> CheckedPartitions(const Plugin& plugin) {
  std::vector<CatalogPartition> listed;
  try {
    // Plug-in code, called by SyncPartitionsLocked while mu_ is held, so registry calls that need
    // the lock wait until it returns.
    listed = plugin.catalog_partitions();
  } catch (...) {
    return std::nullopt;
  }
  if (listed.size() > kMaxPartitions) return std::nullopt;
  std::set<std::string> targets;
  for (CatalogPartition& partition : listed) {
    // Target ids must be unique because they form the second half of the key in partitions_. The
    // revision must not be empty, since comparing revisions is how a changed partition is noticed.
    // One bad entry rejects the full list, so a partly usable configuration is never applied.
    if (strings::TrimSpace(partition.target_id).empty() ||
        partition.target_id.size() > kMaxTargetIDBytes ||
        !targets.insert(partition.target_id).second || partition.revision.empty() ||
        !NormaliseSource(partition.source)) {
      return std::nullopt;
    }
  }
  return listed;
}

// The part of a partition's catalog that is its own: families and providers come only from
// the plug-in's static catalog.
void AppendPartition(ModelCatalog& into, const ModelCatalog& partition) {
  // Appends without looking for repeats; MergePlugins judges them later, accepting equal versions
  // and refusing any repeated route id.
  into.versions.insert(into.versions.end(), partition.versions.begin(), partition.versions.end());
  into.routes.insert(into.routes.end(), partition.routes.begin(), partition.routes.end());
  into.text_stream_routes.insert(into.text_stream_routes.end(),
                                 partition.text_stream_routes.begin(),
                                 partition.text_stream_routes.end());
}

Error CheckPartitionCatalog(const ModelCatalog& catalog, const std::string& target_id) {
  // AppendPartition would silently drop these lists, so a catalog that carries them is reported as
  // a failed load instead.
  if (!catalog.families.empty() || !catalog.providers.empty() || !catalog.sources.empty()) {
    return Error("partition catalog may hold only versions and routes");
  }
  for (const ModelRoute& route : catalog.routes) {
    // Keeps one connection from publishing routes that run on another.
    if (route.execution_target_id != target_id) {
      return Error("partition catalog route belongs to another execution target");
    }
  }
  return {};
}

void MarkFailed(CatalogSourceStatus& status) {
  // With a snapshot the earlier catalog is still served, hence "stale". The update time is left
  // alone and goes on showing the last success.
  status.state = status.has_snapshot ? "stale" : "unavailable";
  status.message = std::string(kRefreshFailed);
}

void MarkReady(CatalogSourceStatus& status, size_t route_count) {
  status.state = "ready";
  status.has_snapshot = true;
  status.route_count = static_cast<int64_t>(route_count);
  status.updated_at = StatusTime{Time::Now()};
  status.message.clear();
}

}  // namespace

int Registry::RefreshCatalogs() {
  std::lock_guard lock(mu_);
  return RefreshCatalogsLocked(/*force=*/true);
}

int Registry::RefreshDueCatalogs() {
  std::lock_guard lock(mu_);
  return RefreshCatalogsLocked(/*force=*/false);
}

// The caller holds mu_. The result counts loads started, not finished. Forcing ignores only the
// due time: a load already running is not doubled, and a retiring plug-in is still skipped.
int Registry::RefreshCatalogsLocked(bool force) {
  if (closed_) return 0;
  int started = RefreshPartitionsLocked(force);
  const Clock::time_point now = Clock::now();
  for (const std::string& id : order_) {
    auto state = sources_.find(id);
    if (state == sources_.end() || state->second.refreshing || retiring_.count(id) != 0) continue;
    if (!force && now < state->second.next_refresh) continue;
    // Set under the lock before the thread starts, so a second caller sees the load as running and
    // does not start another.
    state->second.refreshing = true;
    state->second.status.state = "refreshing";
    CatalogChangedLocked();
    ++users_[id];  // a load counts as a user of its plug-in
    // Both counts are raised before the thread starts, leaving no moment when the load runs
    // uncounted. The EndPluginLocked call that closes RefreshSource is their counterpart.
    ++active_;
    auto [ctx, cancel] = WithTimeout(ctx_, state->second.source.refresh_timeout);
    // The init-captures copy the context and cancel function into the thread; the structured
    // bindings themselves end with this loop pass.
    loads_.Start([this, id, ctx = ctx, cancel = cancel] { RefreshSource(id, ctx, cancel); });
    ++started;
  }
  return started;
}

void Registry::RefreshSource(const std::string& plugin_id, Context ctx, CancelFunc cancel) {
  std::shared_ptr<const Plugin> plugin = GetPlugin(plugin_id);
  // Loads without holding mu_, so a slow loader does not block the registry. Everything learned
  // before this point may be outdated when the lock is taken below.
  Result<ModelCatalog> loaded = plugin && plugin->catalog_source
                                    ? RunLoad(*plugin->catalog_source, ctx)
                                    : Result<ModelCatalog>(Error("catalog source is gone"));
  std::lock_guard lock(mu_);
  cancel();
  auto state = sources_.find(plugin_id);
  // If the registry closed or the source vanished during the load, the result is dropped, but the
  // closing EndPluginLocked still runs.
  if (!closed_ && state != sources_.end()) {
    internal::CatalogSourceState& source = state->second;
    CatalogChangedLocked();
    source.refreshing = false;
    // Counted from the end of the load, successful or not. With a 30 second interval and a 4
    // second load, the next one is due 34 seconds after the first began, and a failure is not
    // retried sooner unless forced.
    source.next_refresh = Clock::now() + source.source.refresh_interval;
    Error failed = loaded.ok() ? PublishCatalogLocked(plugin_id, *loaded) : loaded.error();
    source.failed = static_cast<bool>(failed);
    if (failed) {
      MarkFailed(source.status);
    } else {
      MarkReady(source.status, catalogs_.at(plugin_id).routes.size());
    }
  }
  EndPluginLocked(plugin_id);
}

// Replaces one plug-in's catalog by merging the whole set again. Needs mu_ held; on any error the
// published state is unchanged.
Error Registry::PublishCatalogLocked(const std::string& plugin_id, const ModelCatalog& catalog) {
  std::vector<Plugin> records;
  records.reserve(order_.size());
  for (const std::string& id : order_) {
    Plugin record = *plugins_.at(id);
    // The stored record carries the catalog it was registered with, so the current one must be
    // filled in for every other plug-in, or their loaded routes would disappear.
    record.catalog = id == plugin_id ? catalog : catalogs_.at(id);
    records.push_back(std::move(record));
  }
  PLUVO_ASSIGN_OR_RETURN(internal::MergedPlugins candidate, internal::MergePlugins(records));
  for (const auto& [route_id, owner] : candidate.owners) {
    // Ownership outlasts the route. If plug-in A once published "r1" and then dropped it, plug-in
    // B still cannot publish "r1", while A may bring it back.
    auto first = history_.find(route_id);
    if (first != history_.end() && first->second != owner) {
      return Error("catalog cannot take ownership of another plugin's former route");
    }
  }
  // Every check that can refuse the candidate is done by now, so the published lists change
  // together.
  catalog_ = std::move(candidate.catalog);
  routes_ = std::move(candidate.routes);
  owners_ = std::move(candidate.owners);
  catalogs_[plugin_id] = std::move(candidate.catalogs.at(plugin_id));
  // Emplace leaves existing entries alone, so the first owner of a route stays on record.
  for (const auto& [route_id, owner] : owners_) history_.emplace(route_id, owner);
  CatalogChangedLocked();
  return {};
}

// Brings partitions_ in line with what the plug-in lists now. False means there is nothing to
// load, either because it has no partitions or because its list is unusable. Needs mu_ held, and
// may erase or replace entries, so iterators and references into partitions_ must be looked up
// again afterwards.
bool Registry::SyncPartitionsLocked(const std::string& plugin_id) {
  const Plugin& plugin = *plugins_.at(plugin_id);
  if (!plugin.catalog_partitions) return false;
  std::optional<std::vector<CatalogPartition>> listed = CheckedPartitions(plugin);
  // Keys sort by plug-in id, then target id, and the empty target sorts first, so this finds the
  // plug-in's first partition. The own test stops at the next plug-in.
  auto first = partitions_.lower_bound({plugin_id, ""});
  auto own = [&](auto it) { return it != partitions_.end() && it->first.first == plugin_id; };

  if (!listed) {
    for (auto it = first; own(it); ++it) {
      internal::PartitionState& state = it->second;
      // A partition already marked invalid is left alone, so repeated passes neither raise the
      // serial nor report a change again. Its catalog is kept and nothing is published here, so
      // existing routes stay.
      if (state.invalid) continue;
      state.cancel();
      state.invalid = true;
      state.failed = true;
      state.refreshing = false;
      state.cancel = CancelFunc();
      state.serial = ++partition_serial_;  // a load still running is dropped
      state.status.state = "unavailable";
      state.status.message = std::string(kInvalidPartitions);
      CatalogChangedLocked();
    }
    return false;
  }

  bool changed = false;
  std::set<std::string> targets;
  // Collected first because the last loop moves entries out of the list.
  for (const CatalogPartition& partition : *listed) targets.insert(partition.target_id);
  for (auto it = first; own(it);) {
    if (targets.count(it->first.second) != 0) {
      ++it;
      continue;
    }
    it->second.cancel();
    // Erase returns the following iterator, so the loop header has no increment. A load still
    // running for this key finds no entry later and its result is dropped.
    it = partitions_.erase(it);
    changed = true;
  }
  for (CatalogPartition& partition : *listed) {
    const std::pair<std::string, std::string> key{plugin_id, partition.target_id};
    auto existing = partitions_.find(key);
    // An entry marked invalid is rebuilt even if its revision is unchanged, which is how a
    // partition recovers once the list is usable again.
    if (existing != partitions_.end() && !existing->second.invalid &&
        existing->second.spec.revision == partition.revision &&
        existing->second.spec.disabled == partition.disabled) {
      continue;  // a changed loader under the same revision is not taken over
    }
    internal::PartitionState fresh;
    fresh.status.plugin_id = plugin_id;
    fresh.status.target_id = partition.target_id;
    fresh.status.label = partition.source.label;
    fresh.status.state = partition.disabled ? "disabled" : "pending";
    // A new serial cuts off any load started for the old entry: RefreshPartition compares the
    // number it was given and finds no match.
    fresh.serial = ++partition_serial_;
    if (existing != partitions_.end()) {
      internal::PartitionState& old = existing->second;
      old.cancel();
      // With the same revision, for example after only the disabled flag changed, the loaded
      // catalog and its status carry over. Going from revision "a" to "b" starts empty, so the old
      // routes leave with the publication below until the new load succeeds.
      if (old.spec.revision == partition.revision) {
        fresh.catalog = std::move(old.catalog);
        fresh.status.has_snapshot = old.status.has_snapshot;
        fresh.status.route_count = old.status.route_count;
        fresh.status.updated_at = old.status.updated_at;
      }
    }
    // Moved last, since the status and revision lines above still read from the partition.
    fresh.spec = std::move(partition);
    partitions_[key] = std::move(fresh);
    changed = true;
  }
  // A failed publication leaves the catalog as it was until the next successful load.
  if (changed) {
    CatalogChangedLocked();
    PublishPartitionsLocked(plugin_id).Ignore();
  }
  return true;
}

Error Registry::PublishPartitionsLocked(const std::string& plugin_id) {
  // Built afresh from the static catalog plus every partition's last good one. The clone keeps the
  // plug-in record itself free of partition routes.
  ModelCatalog catalog = plugins_.at(plugin_id)->catalog.Clone();
  for (auto it = partitions_.lower_bound({plugin_id, ""});
       it != partitions_.end() && it->first.first == plugin_id; ++it) {
    AppendPartition(catalog, it->second.catalog);
  }
  return PublishCatalogLocked(plugin_id, catalog);
}

int Registry::RefreshPartitionsLocked(bool force) {
  int started = 0;
  const Clock::time_point now = Clock::now();
  for (const std::string& id : order_) {
    // Syncing first lets a newly listed partition start loading in this same pass.
    if (retiring_.count(id) != 0 || !SyncPartitionsLocked(id)) continue;
    for (auto it = partitions_.lower_bound({id, ""});
         it != partitions_.end() && it->first.first == id; ++it) {
      internal::PartitionState& state = it->second;
      if (state.spec.disabled || state.refreshing) continue;
      if (!force && now < state.next_refresh) continue;
      state.refreshing = true;
      state.status.state = "refreshing";
      CatalogChangedLocked();
      auto [ctx, cancel] = WithTimeout(ctx_, state.spec.source.refresh_timeout);
      // Kept in the state so that SyncPartitionsLocked can stop the load when the partition is
      // removed or replaced.
      state.cancel = cancel;
      ++users_[id];
      ++active_;
      loads_.Start([this, key = it->first, serial = state.serial, ctx = ctx, cancel = cancel] {
        RefreshPartition(key, serial, ctx, cancel);
      });
      ++started;
    }
  }
  return started;
}

// Loads without the lock, so the key and serial, not a pointer, identify the partition across that
// gap.
void Registry::RefreshPartition(std::pair<std::string, std::string> key, uint64_t serial,
                                Context ctx, CancelFunc cancel) {
  CatalogSource source;
  {
    std::lock_guard lock(mu_);
    // The source is copied under the lock because the entry may be erased during the load. If it
    // is already gone or replaced, the copy stays empty and the load is reported as failed below.
    if (auto it = partitions_.find(key); it != partitions_.end() && it->second.serial == serial) {
      source = it->second.spec.source;
    }
  }
  Result<ModelCatalog> loaded =
      source.load ? RunLoad(source, ctx) : Result<ModelCatalog>(Error("partition is gone"));
  if (loaded.ok()) {
    if (Error err = CheckPartitionCatalog(*loaded, key.second)) loaded = err;
  }

  std::lock_guard lock(mu_);
  cancel();
  const std::string& plugin_id = key.first;
  // Looks the entry up afresh on each call, because the sync in the condition below can erase or
  // replace it.
  auto current = [&] {
    auto it = partitions_.find(key);
    return it != partitions_.end() && it->second.serial == serial ? &it->second : nullptr;
  };
  // The order matters: the sync reads the plug-in's list again, and only then does current() tell
  // whether this load still belongs to a listed partition. A connection edited during the load
  // therefore never receives the old result.
  if (!closed_ && plugins_.count(plugin_id) != 0 && SyncPartitionsLocked(plugin_id) && current()) {
    internal::PartitionState& state = *current();
    CatalogChangedLocked();
    state.refreshing = false;
    state.cancel = CancelFunc();
    state.next_refresh = Clock::now() + state.spec.source.refresh_interval;
    Error failed = loaded.ok() ? Error() : loaded.error();
    if (!failed) {
      // The plug-in alone first, so a fault of its own is not reported as a merge conflict.
      Plugin alone = *plugins_.at(plugin_id);
      AppendPartition(alone.catalog, *loaded);
      Result<internal::MergedPlugins> checked = internal::MergePlugins({alone});
      if (!checked.ok()) failed = checked.error();
    }
    if (!failed) {
      // PublishPartitionsLocked reads the catalogs from partitions_, so the new one must be in
      // place before the call. If publication fails, the previous one has to return, or the
      // rejected routes would spoil every later publication for this plug-in.
      ModelCatalog previous = std::move(state.catalog);
      state.catalog = std::move(*loaded);
      failed = PublishPartitionsLocked(plugin_id);
      if (failed) state.catalog = std::move(previous);
    }
    state.failed = static_cast<bool>(failed);
    if (failed) {
      MarkFailed(state.status);
    } else {
      MarkReady(state.status, state.catalog.routes.size());
    }
  }
  // Reached for dropped results too, since the load was counted as a user when it started.
  EndPluginLocked(plugin_id);
}

}  // namespace pluvo::generationengine::runtime
