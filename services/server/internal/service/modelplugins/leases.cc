// Leases that keep a plug-in in use, and the per-plug-in mutation locks that serialise its
// lifecycle changes.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "services/server/internal/service/modelplugins/errors.h"
#include "services/server/internal/service/modelplugins/service.h"

namespace pluvo::service::modelplugins {

Result<Release> Service::Acquire(const std::string& id) {
  if (storage_err_) return ErrStorageUnavailable();
  std::unique_lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end() || closed_ || !it->second.Usable()) {
    return Error("请先安装并启用插件 / Install and enable the plugin first");
  }
  // Counted only after the checks, so a refused call leaves no entry behind.
  ++leases_[id];
  // Shared by all copies of the callback, so calling two copies still lowers the count once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return Release([this, id, released] {
    if (released->exchange(true)) return;
    std::unique_lock relock(mu_);
    auto lease = leases_.find(id);
    if (lease != leases_.end() && --lease->second <= 0) leases_.erase(lease);
  });
}

Release Service::LockPlugin(const std::string& id) {
  std::shared_ptr<MutationLock> entry;
  {
    std::lock_guard guard(mutation_mu_);
    std::shared_ptr<MutationLock>& slot = mutation_locks_[id];
    if (!slot) slot = std::make_shared<MutationLock>();
    // Counted before waiting: a holder that unlocks meanwhile goes from 2 to 1 and keeps the
    // entry. Otherwise it would erase it, and a newcomer would lock a different mutex for the same
    // id.
    ++slot->refs;
    entry = slot;
  }
  // Waits outside mutation_mu_, so one busy plug-in does not hold up the locks of others.
  entry->mu.lock();
  return [this, id, entry] {
    entry->mu.unlock();
    std::lock_guard guard(mutation_mu_);
    if (--entry->refs == 0) mutation_locks_.erase(id);
  };
}

}  // namespace pluvo::service::modelplugins
