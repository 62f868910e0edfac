#include "services/server/internal/platform/previewwork/previewwork.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "services/server/internal/platform/memory/freed_memory_return.h"

namespace pluvo::platform::previewwork {
namespace {

const ContextKey<bool> background_key;

bool IsBackground(const Context& ctx) {
  const bool* marked = ctx.Value(background_key);
  return marked != nullptr && *marked;
}

}  // namespace

namespace internal {

// A counting semaphore whose waits end with a context.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(int size) : free_(std::max(size, 1)) {}

  Result<Release> Acquire(const Context& ctx) {
    // Wakes the waiters when ctx ends; holds the pool alive should it run late.
    CancelRegistration wake = ctx.AfterCancel([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
      // A context that ended while a slot came free still gives up the slot.
      if (!ctx.Done()) {
        --free_;
        taken = true;
      } else if (free_ > 0) {
        // This waiter may have used up the wake-up meant for a slot; pass it on.
        cv_.notify_one();
      }
    }
    wake.Stop();
    if (!taken) return ctx.Err();
    auto given_back = std::make_shared<std::atomic<bool>>(false);
    return Release([self = shared_from_this(), given_back] {
      if (given_back->exchange(true)) return;
      self->Put();
      // What the work allocated is freed by now: a moment to hand memory back.
      memory::ProcessFreedMemoryReturn().WorkEnded();
    });
  }

 private:
  void Put() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace internal

Slots::Slots(int foreground, int background)
    : foreground_(std::make_shared<internal::Pool>(foreground)),
      background_(std::make_shared<internal::Pool>(background)) {}

Result<Release> Slots::Acquire(const Context& ctx) const {
  return (IsBackground(ctx) ? background_ : foreground_)->Acquire(ctx);
}

int ForegroundSlotsFor(int cores, int64_t memory_bytes) {
  constexpr int kLeast = 2;
  constexpr int64_t kMemoryPerSlot = int64_t{1} << 30;
  const int by_cores = cores > 0 ? cores : kLeast;
  const int64_t by_memory = memory_bytes > 0 ? memory_bytes / kMemoryPerSlot : kLeast;
  return static_cast<int>(std::max<int64_t>(kLeast, std::min<int64_t>(by_cores, by_memory)));
}

int MachineForegroundSlots() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores < 1) cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const int64_t memory =
      pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : int64_t{0};
  return ForegroundSlotsFor(cores, memory);
}

Context Background(const Context& ctx) { return WithValue(ctx, background_key, true); }

}  // namespace pluvo::platform::previewwork
