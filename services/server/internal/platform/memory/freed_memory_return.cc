#include "services/server/internal/platform/memory/freed_memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pluvo::platform::memory {

namespace {

// The Threads: line of /proc/self/status; 0 when it cannot be read.
size_t ProcessThreads() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  size_t threads = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      threads = static_cast<size_t>(std::strtoull(line + 8, nullptr, 10));
      break;
    }
  }
  std::fclose(status);
  return threads;
}

}  // namespace

FreedMemoryReturn::FreedMemoryReturn(Trim trim, TimeSource::duration quiet, const TimeSource& time,
                                     ThreadCount threads)
    : trim_(trim ? std::move(trim) : Trim([] { malloc_trim(0); })),
      quiet_(quiet),
      time_(time),
      threads_(threads ? std::move(threads) : ThreadCount(ProcessThreads)) {}

void FreedMemoryReturn::WorkEnded() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    last_end_ = time_.Now();
  }
  cv_.notify_all();
}

bool FreedMemoryReturn::WaitQuiet(const Context& ctx, std::unique_lock<std::mutex>& lock) {
  // Each end of work starts the quiet time again.
  for (;;) {
    if (ctx.Done()) return false;
    const TimeSource::time_point seen = last_end_;
    if (!time_.WaitUntil(lock, cv_, seen + quiet_,
                         [&] { return ctx.Done() || last_end_ != seen; })) {
      return true;
    }
  }
}

void FreedMemoryReturn::TrimUnlocked(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  trim_();
  lock.lock();
}

void FreedMemoryReturn::Run(const Context& ctx) {
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The fewest threads seen: what the process has at rest.
  size_t fewest = threads_();
  // While threads started for the last work may still end: the count at the last trim and
  // until when to look.
  size_t trimmed_with = 0;
  TimeSource::time_point look_until{};
  while (!ctx.Done()) {
    if (trimmed_with > fewest) {
      const TimeSource::time_point next = time_.Now() + kThreadLookInterval;
      if (!time_.WaitUntil(lock, cv_, next, [&] { return pending_ || ctx.Done(); })) {
        const size_t now = threads_();
        if (now < trimmed_with) {
          TrimUnlocked(lock);
          trimmed_with = now;
        }
        fewest = std::min(fewest, now);
        if (time_.Now() >= look_until) trimmed_with = 0;
        continue;
      }
    } else {
      cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
    }
    if (!WaitQuiet(ctx, lock)) return;
    // Another loop over the same instance may have trimmed meanwhile.
    if (!pending_) continue;
    pending_ = false;
    TrimUnlocked(lock);
    trimmed_with = threads_();
    fewest = std::min(fewest, trimmed_with);
    look_until = time_.Now() + kThreadLookSpan;
  }
}

FreedMemoryReturn& ProcessFreedMemoryReturn() {
  // Never destroyed: a slot may come back from a thread that outlives the exit handlers.
  static FreedMemoryReturn* instance = new FreedMemoryReturn();
  return *instance;
}

}  // namespace pluvo::platform::memory
