// ParallelFor: runs fn(i) for every i below n on a few threads and returns once all are
// done. For independent work whose results land in slots of their own, such as the file
// system reads of start-up recovery; fn must not throw.
//
//   std::vector<Scan> scans(dirs.size());
//   ParallelFor(dirs.size(), [&](size_t i) { scans[i] = ScanDir(dirs[i]); });
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "packages/base/thread_start.h"

namespace pluvo::service::workspacestate {

namespace internal {
// Below this many items per thread, starting the thread costs more than it saves.
inline constexpr size_t kMinItemsPerThread = 16;
inline constexpr size_t kMaxThreads = 8;
}  // namespace internal

template <typename Fn>
void ParallelFor(size_t n, Fn fn) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t threads = std::min({internal::kMaxThreads, cores, n / internal::kMinItemsPerThread});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
      Result<std::jthread> thread = StartThread(work);
      if (!thread.ok()) break;  // the threads there are, and this one, take the rest
      pool.push_back(std::move(*thread));
    }
    work();
  }  // joined here
}

}  // namespace pluvo::service::workspacestate
