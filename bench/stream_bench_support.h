// What the event stream benches share: a shared-memory block between the server process
// and its client process, a clock both read, the delivery histogram and its percentiles,
// loopback stream sockets and the paced publishing loop.
//
//   struct Shared { ...; std::atomic<uint32_t> histogram[kBuckets]; };
//   Shared* shared = MapShared<Shared>();
//   RecordDelivery(shared->histogram, MonotonicNs(), sent_ns);
//   double p99 = Percentile(shared->histogram, 0.99);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "bench/loopback.h"

namespace pluvo::bench {

// Delivery times in buckets of 10 us up to 10 s; later ones count in the last.
inline constexpr int kBuckets = 1000000;
inline constexpr int64_t kBucketNs = 10000;

// A block of Shared both processes see after fork.
template <typename Shared>
Shared* MapShared() {
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  return new (mem) Shared();
}

inline int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void RaiseFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The threads of this process.
inline size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Counts one frame read at now that was published at sent.
inline void RecordDelivery(std::atomic<uint32_t> (&histogram)[kBuckets], int64_t now,
                           int64_t sent) {
  int64_t bucket = std::clamp<int64_t>((now - sent) / kBucketNs, 0, kBuckets - 1);
  histogram[bucket].fetch_add(1, std::memory_order_relaxed);
}

// The delivery time in ms below which a share q of the counted frames arrived.
inline double Percentile(const std::atomic<uint32_t> (&histogram)[kBuckets], double q) {
  uint64_t total = 0;
  for (int i = 0; i < kBuckets; ++i) total += histogram[i].load();
  if (total == 0) return 0;
  uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += histogram[i].load();
    if (seen >= want) return (i + 1) * kBucketNs / 1e6;
  }
  return kBuckets * kBucketNs / 1e6;
}

// Opens stream number i to the loopback port and sends request; the client process ends
// when it cannot, since a bench with fewer streams than asked measures something else.
inline int OpenStreamOrExit(int port, long i, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "connect %ld: %s\n", i, std::strerror(errno));
    std::_Exit(1);
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::_Exit(1);
  return fd;
}

// Sleeps until the monotonic clock reaches due, in steps short enough to keep the pace.
inline void WaitUntil(int64_t due) {
  while (MonotonicNs() < due) {
    timespec wait{0, static_cast<long>(std::min<int64_t>(due - MonotonicNs(), 200000))};
    if (wait.tv_nsec > 0) ::nanosleep(&wait, nullptr);
  }
}

}  // namespace pluvo::bench
