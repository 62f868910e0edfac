// FreedMemoryReturn hands the free pages of the heaps back to the system once large work
// (image renders, posters) or requests have come to rest. Blocks below the mapping threshold stay in
// their heaps when freed, and a heap gives back only its free top by itself.
//
//   Render(); platform::memory::ProcessFreedMemoryReturn().WorkEnded();  // buffers freed
//   RunBackground([](const Context& ctx) {
//     platform::memory::ProcessFreedMemoryReturn().Run(ctx); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "packages/base/clock.h"
#include "packages/base/context.h"

namespace pluvo::platform::memory {

// How long no large work may have ended before the heaps are trimmed.
inline constexpr std::chrono::seconds kQuietTime{2};

class FreedMemoryReturn {
 public:
  using Trim = std::function<void()>;

  // trim defaults to malloc_trim(0), which gives back every free page of every heap.
  explicit FreedMemoryReturn(Trim trim = nullptr, TimeSource::duration quiet = kQuietTime,
                             const TimeSource& time = RealTime());
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

  // A piece of large work has ended and freed its buffers; returns at once.
  void WorkEnded();

  // Until ctx ends: after work has ended, waits until none has ended for the quiet time,
  // then trims once; without new work it does not trim again.
  void Run(const Context& ctx);

 private:
  Trim trim_;
  TimeSource::duration quiet_;
  const TimeSource& time_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  TimeSource::time_point last_end_{};
};

// The process's one instance: preview slots report to it, the application runs it.
FreedMemoryReturn& ProcessFreedMemoryReturn();

}  // namespace pluvo::platform::memory
