/*
 * Grants shared and exclusive holds per key from one map guarded by mu_, which is not held while a
 * request sleeps. Acquire decides under the mutex: it returns a closure that gives the hold back,
 * or sleeps on the entry's signal and decides again. ReleaseHold fires that signal. An entry stays
 * in the map while it has holders or waiters, and whoever leaves last erases it.
 */
#include "packages/tools/pluginhost/resource_locks.h"

#include <atomic>

#include "packages/base/one_shot.h"

namespace pluvo::tools::pluginhost {

struct ResourceLocks::ResourceLock {
  int64_t readers = 0;
  bool writer = false;
  OneShot changed;  // fired and replaced at every release
  int64_t waiters = 0;

  bool Idle() const { return readers == 0 && !writer; }
};

ResourceLocks::ResourceLocks() = default;
ResourceLocks::~ResourceLocks() = default;

Result<ResourceLocks::Release> ResourceLocks::Acquire(const Context& ctx, std::string_view key,
                                                      bool exclusive, bool wait) {
  const std::string name(key);
  for (;;) {
    if (Error err = ctx.Err()) return err;
    std::shared_ptr<ResourceLock> entry;
    OneShot changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, created] = entries_.try_emplace(name);
      if (created) it->second = std::make_shared<ResourceLock>();
      entry = it->second;
      const bool granted = !entry->writer && (!exclusive || entry->readers == 0);
      if (granted) {
        if (exclusive) {
          entry->writer = true;
        } else {
          ++entry->readers;
        }
        // Copies of the returned function share this flag, and exchange lets just one call through
        // even when two threads race; a second pass would lower readers for a hold that is not its
        // own.
        auto once = std::make_shared<std::atomic<bool>>(false);
        return Release([this, name, entry, exclusive, once] {
          if (once->exchange(true)) return;
          ReleaseHold(name, entry, exclusive);
        });
      }
      if (!wait) return kErrResourceBusy;  // a refused entry always has holders
      ++entry->waiters;
      // Taken in the same critical section as the refusal, so a release that slips in before the
      // wait fires this very signal and is not missed.
      changed = entry->changed;
    }
    (void)changed.WaitOrEnd(ctx);  // both ends lead back to the checks above
    std::lock_guard<std::mutex> lock(mu_);
    --entry->waiters;
    // After a writer's release a lone waiter lowers waiters from 1 to 0, erases the idle entry
    // here and creates a new one on its next pass.
    if (entry->Idle() && entry->waiters == 0) {
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second == entry) entries_.erase(it);
    }
  }
}

void ResourceLocks::ReleaseHold(const std::string& key, const std::shared_ptr<ResourceLock>& entry,
                                bool exclusive) {
  std::lock_guard<std::mutex> lock(mu_);
  if (exclusive) {
    entry->writer = false;
  } else {
    --entry->readers;
  }
  entry->changed.Fire();
  entry->changed = OneShot();
  if (entry->Idle() && entry->waiters == 0) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
  }
}

LockState ResourceLocks::State(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return LockState{.readers = it->second->readers, .writer = it->second->writer};
}

int64_t ResourceLocks::Waiters(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->waiters;
}

size_t ResourceLocks::EntryCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace pluvo::tools::pluginhost
