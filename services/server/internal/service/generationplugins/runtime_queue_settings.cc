// The queue settings operations of Runtime: loading the stored user limits, answering the
// registry's limit questions from them, and revision-checked inspection and update.
#include <set>
#include <utility>

#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::runtime::kCatalogStateRemoved;
using generationengine::runtime::QueueInspection;
using generationengine::tasks::ErrManagerNotStarted;

}  // namespace

// Reads and parses before it installs anything, so a failure leaves the earlier store and limits
// in place. A null store is accepted: limits can then be inspected but not updated.
Error Runtime::ConfigureQueueSettings(std::shared_ptr<QueueSettingsStore> store) {
  if (!Present()) return ErrQueueSettingsUnavailable();
  auto config = std::make_shared<internal::QueueConfiguration>();
  if (store) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                           store->GetAppSetting(kQueueSettingsKey));
    if (stored) {
      // Unreadable settings are an error, not a reason to use defaults, since a later update would
      // then overwrite them.
      PLUVO_ASSIGN_OR_RETURN(internal::QueueConfiguration parsed,
                             internal::ParseQueueConfiguration(*stored));
      *config = std::move(parsed);
    }
  }
  // Updates and snapshots take the same mutex, so they never see a new store with old limits.
  std::lock_guard lock(queue_settings_mu_);
  queue_settings_store_ = std::move(store);
  queue_settings_.store(std::move(config));
  return Error();
}

// Takes no lock, because an update holds queue_settings_mu_ while the registry refreshes its
// limits. A user limit replaces the plug-in's cap in both directions: with a cap of 2, a user
// limit of 128 gives 128 and none gives 2.
int Runtime::QueueConcurrency(const generationengine::QueueSpec& spec) const {
  if (spec.bypass_concurrency) return 0;
  // The shared pointer keeps this configuration alive if an update swaps in another meanwhile. It
  // is null until settings are configured.
  std::shared_ptr<const internal::QueueConfiguration> config = queue_settings_.load();
  const int user = config ? config->LimitOf(spec.plugin_id, spec.target_id, spec.route_id) : 0;
  // Without a user limit the group keeps its plug-in's own cap (0 would lift it).
  return user > 0 ? user : spec.limit;
}

// The caller must hold queue_settings_mu_, so that the revision, store and limits belong together.
QueueSettingsSnapshot Runtime::QueueSettingsSnapshotLocked() {
  QueueSettingsSnapshot snapshot;
  snapshot.groups = registry_->InspectQueues();
  std::shared_ptr<const internal::QueueConfiguration> config = queue_settings_.load();
  snapshot.revision = config ? config->revision : 0;
  snapshot.configurable = queue_settings_store_ != nullptr;
  for (QueueInspection& group : snapshot.groups) {
    if (group.catalog_state == kCatalogStateRemoved) continue;
    const bool user =
        config && config->LimitOf(group.plugin_id, group.target_id, group.route_id) > 0;
    // Only the source is set here; the limit itself comes from the registry, which must be
    // refreshed before a snapshot can show a new one.
    group.policy_source = user ? kPolicySourceUser : kPolicySourceDefault;
  }
  return snapshot;
}

Result<QueueSettingsSnapshot> Runtime::InspectQueueSettings(const Context& ctx) {
  if (!Present()) return ErrManagerNotStarted();
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  // Returns inside the lambda, early ones included, drop the lock and then reach call.release().
  Result<QueueSettingsSnapshot> snapshot = [&]() -> Result<QueueSettingsSnapshot> {
    std::lock_guard lock(queue_settings_mu_);
    // Checked under the lock because the context may have ended while waiting for it.
    PLUVO_TRY(call.ctx.Err());
    return QueueSettingsSnapshotLocked();
  }();
  call.release();
  return snapshot;
}

Result<std::vector<QueueInspection>> Runtime::InspectQueues(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(QueueSettingsSnapshot snapshot, InspectQueueSettings(ctx));
  return std::move(snapshot.groups);
}

// The limits are changes, not a full replacement: groups not named keep theirs. One bad entry
// refuses the whole update.
Result<QueueSettingsSnapshot> Runtime::UpdateQueueSettings(
    const Context& ctx, uint64_t expected_revision, const std::map<std::string, int64_t>& limits) {
  if (!Present()) return ErrQueueSettingsUnavailable();
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  Result<QueueSettingsSnapshot> updated = [&]() -> Result<QueueSettingsSnapshot> {
    std::lock_guard lock(queue_settings_mu_);
    std::shared_ptr<const internal::QueueConfiguration> current = queue_settings_.load();
    if (!queue_settings_store_ || !current) return ErrQueueSettingsUnavailable();
    // Of two updates that both expect revision 4, the first makes it 5 and the second is refused.
    if (expected_revision != current->revision) return ErrQueueSettingsChanged();
    if (limits.empty() || limits.size() > kMaxQueueSettingsUpdateEntries ||
        current->revision >= kMaxQueueSettingsRevision) {
      return ErrQueueSettingsInvalid();
    }
    std::set<std::string> known;
    for (const QueueInspection& group : registry_->InspectQueues()) {
      if (group.catalog_state == kCatalogStateRemoved) continue;
      known.insert(QueueKey(group.plugin_id, group.target_id, group.route_id));
    }
    // Limits of groups that no longer exist stay: the group may come back.
    std::map<std::string, int64_t> next_limits = current->limits;
    for (const auto& [key, limit] : limits) {
      if (!known.contains(key) || limit < 0 || limit > kMaxUserQueueLimit) {
        return ErrQueueSettingsInvalid();
      }
      // Zero is not stored; it removes the user's limit, and the plug-in's cap applies again.
      if (limit == 0) {
        next_limits.erase(key);
      } else {
        next_limits[key] = limit;
      }
    }
    PLUVO_TRY(call.ctx.Err());
    const uint64_t revision = current->revision + 1;
    PLUVO_ASSIGN_OR_RETURN(std::string encoded,
                           internal::EncodeQueueConfiguration(revision, next_limits));
    // Parsing back what is stored gives the lookup by group and proves it loads again.
    PLUVO_ASSIGN_OR_RETURN(internal::QueueConfiguration next,
                           internal::ParseQueueConfiguration(encoded));
    // The write comes before the change in memory, so a failed write leaves the running limits and
    // revision as they were.
    PLUVO_TRY(queue_settings_store_->SetAppSetting(kQueueSettingsKey, encoded));
    queue_settings_.store(std::make_shared<const internal::QueueConfiguration>(std::move(next)));
    // Must follow the swap above, or the registry would read the old limits again.
    registry_->RefreshQueueLimits();
    return QueueSettingsSnapshotLocked();
  }();
  call.release();
  return updated;
}

}  // namespace pluvo::service::generationplugins
