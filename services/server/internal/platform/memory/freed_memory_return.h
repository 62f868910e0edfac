// FreedMemoryReturn hands the free pages of the heaps back to the system once large work
// (image renders, posters) or requests have come to rest. Blocks below the mapping threshold stay
// in their heaps when freed, and a heap gives back only its free top by itself.
//
//   Render(); platform::memory::ProcessFreedMemoryReturn().WorkEnded();  // buffers freed
//   RunBackground([](const Context& ctx) {
//     platform::memory::ProcessFreedMemoryReturn().Run(ctx); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "packages/base/clock.h"
#include "packages/base/context.h"

namespace pluvo::platform::memory {

// How long no large work may have ended before the heaps are trimmed.
inline constexpr std::chrono::seconds kQuietTime{2};
// After a trim with more threads than the process had at rest, how often the thread count
// is looked at, and for how long: the threads started for a burst of work end some time
// after it (the HTTP server's idle workers after 30 s), and what their heaps and caches
// held is free only then.
inline constexpr std::chrono::seconds kThreadLookInterval{5};
inline constexpr std::chrono::seconds kThreadLookSpan{120};

class FreedMemoryReturn {
 public:
  using Trim = std::function<void()>;
  using ThreadCount = std::function<size_t()>;

  // trim defaults to malloc_trim(0), which gives back every free page of every heap;
  // threads to the process's thread count.
  explicit FreedMemoryReturn(Trim trim = nullptr, TimeSource::duration quiet = kQuietTime,
                             const TimeSource& time = RealTime(), ThreadCount threads = nullptr);
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

  // A piece of large work has ended and freed its buffers; returns at once.
  void WorkEnded();

  // Until ctx ends: after work has ended, waits until none has ended for the quiet time,
  // then trims once. Without new work it trims again only when the process had more
  // threads at that trim than at rest (the fewest it has had at a trim or at the start)
  // and their number falls within kThreadLookSpan, looked at every kThreadLookInterval.
  void Run(const Context& ctx);

 private:
  // Waits out the quiet time after the last end of work; false when ctx ended.
  bool WaitQuiet(const Context& ctx, std::unique_lock<std::mutex>& lock);
  // Trims without the lock held.
  void TrimUnlocked(std::unique_lock<std::mutex>& lock);

  Trim trim_;
  TimeSource::duration quiet_;
  const TimeSource& time_;
  ThreadCount threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  TimeSource::time_point last_end_{};
};

// The process's one instance: preview slots report to it, the application runs it.
FreedMemoryReturn& ProcessFreedMemoryReturn();

}  // namespace pluvo::platform::memory
