/*
 * Grants per-key locks by counting requests in a shared entry. Lock sleeps on the entry's signal
 * until the counts admit it, then returns a closure that takes its count back. Counts change under
 * mu_, and Changed wakes the sleepers to test them again.
 */
#include "packages/runtime/syncutil/keyed.h"

#include <atomic>

namespace pluvo::runtime::syncutil {

void Keyed::Changed(const std::string& key, Entry& entry) {
  entry.changed.Fire();
  entry.changed = OneShot();
  if (entry.refs == 0) entries_.erase(key);
}

Result<Keyed::Release> Keyed::Lock(const Context& ctx, std::string_view key_view, bool exclusive) {
  std::string key(key_view);
  std::unique_lock<std::mutex> lock(mu_);
  // Tested before the lookup, so an ended context creates no entry.
  if (ctx.Done()) return ctx.Err();
  // Entries live in a node-based map: a reference stays valid while other keys come and go.
  Entry& entry = entries_[key];
  ++entry.refs;
  if (exclusive) ++entry.writers;
  while (!ctx.Done()) {
    const bool wait =
        exclusive ? entry.writing || entry.readers > 0 : entry.writing || entry.writers > 0;
    if (wait) {
      // Copied while mu_ is held, so a change between the unlock and the wait is not missed.
      OneShot signal = entry.changed;
      lock.unlock();
      (void)signal.WaitOrEnd(ctx);
      lock.lock();
      continue;
    }
    if (exclusive) {
      --entry.writers;
      entry.writing = true;
    } else {
      ++entry.readers;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    return Release([this, key, exclusive, released] {
      if (released->exchange(true)) return;
      std::lock_guard<std::mutex> guard(mu_);
      // This holder's ref has kept the entry alive, so the lookup finds it.
      Entry& held = entries_[key];
      if (exclusive) {
        held.writing = false;
      } else {
        --held.readers;
      }
      --held.refs;
      Changed(key, held);
    });
  }
  if (exclusive) --entry.writers;
  --entry.refs;
  // Readers held back by this writer look again.
  Changed(key, entry);
  return ctx.Err();
}

}  // namespace pluvo::runtime::syncutil
