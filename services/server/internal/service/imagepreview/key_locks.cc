/*
 * Gives each string key its own exclusive lock, creating an entry on first use and erasing it when
 * the last holder or waiter leaves. Acquire counts itself in, then waits until the key is free or
 * the context ends; releasing wakes one waiter and drops the count. The map, counts and held flags
 * change only under mu_.
 */
#include "services/server/internal/service/imagepreview/key_locks.h"

#include <atomic>

namespace pluvo::service::imagepreview::internal {

pluvo::Result<KeyLocks::Release> KeyLocks::Acquire(const Context& ctx, const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Entry>& slot = locks_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    ++entry->refs;
  }
  // Taking mu_ before notifying keeps a cancellation from slipping between a waiter's check and
  // its sleep.
  CancelRegistration wake = ctx.AfterCancel([this, entry] {
    std::lock_guard lock(mu_);
    entry->cv.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    entry->cv.wait(lock, [&] { return !entry->held || ctx.Done(); });
    if (!ctx.Done()) {
      entry->held = true;
      taken = true;
    } else if (!entry->held) {
      // This waiter may have taken the wake-up meant for the next one.
      entry->cv.notify_one();
    }
  }
  wake.Stop();
  if (!taken) {
    Drop(key, entry);
    return ctx.Err();
  }
  // Copies of the returned function share this flag, so calls after the first do nothing.
  auto given_back = std::make_shared<std::atomic<bool>>(false);
  return Release([this, key, entry, given_back] {
    if (given_back->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      entry->held = false;
      entry->cv.notify_one();
    }
    Drop(key, entry);
  });
}

void KeyLocks::Drop(const std::string& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  if (--entry->refs == 0) {
    auto it = locks_.find(key);
    if (it != locks_.end() && it->second == entry) locks_.erase(it);
  }
}

size_t KeyLocks::ActiveKeysForTesting() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

}  // namespace pluvo::service::imagepreview::internal
