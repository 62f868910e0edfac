#include "services/server/internal/platform/memory/freed_memory_return.h"

#include <malloc.h>

#include <utility>

namespace pluvo::platform::memory {

FreedMemoryReturn::FreedMemoryReturn(Trim trim, TimeSource::duration quiet, const TimeSource& time)
    : trim_(trim ? std::move(trim) : Trim([] { malloc_trim(0); })), quiet_(quiet), time_(time) {}

void FreedMemoryReturn::WorkEnded() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    last_end_ = time_.Now();
  }
  cv_.notify_all();
}

void FreedMemoryReturn::Run(const Context& ctx) {
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
    // Each end of work starts the quiet time again.
    for (;;) {
      if (ctx.Done()) return;
      const TimeSource::time_point seen = last_end_;
      if (!time_.WaitUntil(lock, cv_, seen + quiet_,
                           [&] { return ctx.Done() || last_end_ != seen; })) {
        break;
      }
    }
    // Another loop over the same instance may have trimmed meanwhile.
    if (!pending_) continue;
    pending_ = false;
    lock.unlock();
    trim_();
    lock.lock();
  }
}

FreedMemoryReturn& ProcessFreedMemoryReturn() {
  // Never destroyed: a slot may come back from a thread that outlives the exit handlers.
  static FreedMemoryReturn* instance = new FreedMemoryReturn();
  return *instance;
}

}  // namespace pluvo::platform::memory
