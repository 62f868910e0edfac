// Leases that keep a plug-in in use, and the per-plug-in mutation locks that serialise its
// lifecycle changes.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

// A plug-in being switched off still serves work that must finish on it, unless this host
// cannot run it at all.
bool Continuable(const Installation& record) {
  return record.state != kStateUnsupported &&
         (record.mode == kModeDisabled || record.mode == kModeRemoving ||
          record.mode == kModeUpdating);
}

}  // namespace

LeaseAcquirer PluginLeases(Service& service) {
  return [&service](const std::string& plugin_id) { return service.Acquire(plugin_id); };
}

Result<Release> Service::Acquire(const std::string& id) {
  if (storage_err_) return ErrStorageUnavailable();
  return AcquireLease(id, false);
}

// Takes the lease under the plug-in's mutation lock, so it cannot slip in while a drain step,
// which runs under the same lock, is retiring the plug-in.
Result<Release> Service::AcquireContinuation(const std::string& id) {
  Release unlock = LockPlugin(id);
  Result<Release> lease = AcquireLease(id, true);
  unlock();
  return lease;
}

Result<Release> Service::AcquireLease(const std::string& id, bool continuation) {
  std::unique_lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end() || closed_ ||
      !(it->second.Usable() || (continuation && Continuable(it->second)))) {
    return ErrInstallFirst();
  }
  ++leases_[id];
  // Shared by all copies of the returned function, so calling two copies, or one copy twice,
  // lowers the count once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return Release([this, id, released] {
    if (released->exchange(true)) return;
    std::unique_lock relock(mu_);
    auto lease = leases_.find(id);
    // A zero count must not stay in the map, because DrainStep takes the mere presence of the id
    // as a running call.
    if (lease != leases_.end() && --lease->second <= 0) leases_.erase(lease);
  });
}

Result<Release> Service::AcquireGeneration(const std::string& generation_id) {
  for (const Installation& record : List()) {
    // Records without a provider yield an empty id, so an empty request must match nothing.
    if (!generation_id.empty() && record.GenerationID() == generation_id) {
      return Acquire(record.manifest.id);
    }
  }
  return Error("模型插件未安装或未启用 / Model plugin is not installed or enabled");
}

Result<Release> Service::AcquireConnection(std::string_view connection_id) {
  std::string owner = ConnectionOwner(connection_id);
  if (owner.empty())
    return Error("模型插件未提供此连接 / No plugin provides this model connection");
  return AcquireCapability(owner, "agent");
}

Release Service::LockPlugin(const std::string& id) {
  std::shared_ptr<MutationLock> entry;
  {
    std::lock_guard guard(mutation_mu_);
    std::shared_ptr<MutationLock>& slot = mutation_locks_[id];
    if (!slot) slot = std::make_shared<MutationLock>();
    // Counts waiters as well as the holder, and does so before blocking: when a holder releases
    // with one waiter left, refs goes from 2 to 1 and the entry stays.
    ++slot->refs;
    entry = slot;
  }
  // Taken after mutation_mu_ is released; waiting here while holding it would stall the locking of
  // other plug-ins.
  entry->mu.lock();
  return [this, id, entry] {
    entry->mu.unlock();
    std::lock_guard guard(mutation_mu_);
    if (--entry->refs == 0) mutation_locks_.erase(id);
  };
}

}  // namespace pluvo::service::pluginstore
