// What the process's resident memory does after blocks are freed: these run on the real
// allocator, so they are no ThreadSanitizer tests (it brings an allocator of its own).
#include "services/server/internal/platform/memory/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"

namespace pluvo::platform::memory {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1024 * 1024;

// Resident plus swapped-out pages: under memory pressure the freed blocks' pages may sit in
// swap, and a trim gives those back just the same.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t total = 0;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      total += std::stoul(line.substr(6)) * 1024;
      found = true;
    } else if (line.rfind("VmSwap:", 0) == 0) {
      total += std::stoul(line.substr(7)) * 1024;
    }
  }
  if (!found) ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return total;
}

// count blocks of size bytes, written to so that they are resident.
std::vector<void*> Allocate(size_t count, size_t size) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(std::malloc(size));
    if (blocks.back() != nullptr) std::memset(blocks.back(), 0x5A, size);
  }
  return blocks;
}

void Free(const std::vector<void*>& blocks) {
  for (void* block : blocks) std::free(block);
}

TEST(AllocatorTest, FreedBlocksLeaveTheProcessAfterALargerOneWasFreed) {
  ConfigureAllocator();
  // A freed 16 MiB block would raise glibc's thresholds to 16 and 32 MiB, and the next
  // 24 MiB of 1 MiB blocks would then stay in the heap once freed.
  Free(Allocate(1, 16 * kMiB));
  const size_t before = ResidentBytes();
  Free(Allocate(24, kMiB));
  const size_t after = ResidentBytes();
  EXPECT_LT(after, before + 4 * kMiB) << "before " << before << " after " << after;
}

TEST(AllocatorTest, TheDefaultTrimGivesFreedHeapPagesBack) {
  ConfigureAllocator();
  // 32 MiB of blocks below the mapping threshold, freed below a block that stays: the heap
  // cannot shrink from its top, so only a trim gives their pages back.
  // Measured against the resident size before the blocks: depending on where the heap
  // landed, glibc may already give part of them back on free, and the trim must take the rest.
  const size_t base = ResidentBytes();
  std::vector<void*> blocks = Allocate(512, 64 * 1024);
  std::vector<void*> pin = Allocate(1, 64);
  ASSERT_GE(ResidentBytes(), base + 24 * kMiB);
  Free(blocks);

  FreedMemoryReturn returner(nullptr, 0s);
  // Stopped and joined when the test ends, whichever way.
  std::jthread loop([&returner](std::stop_token stop) {
    returner.Run(WithStopToken(Context::Background(), stop).first);
  });
  returner.WorkEnded();
  EXPECT_TRUE(testsupport::Eventually([&] { return ResidentBytes() < base + 8 * kMiB; }))
      << "base " << base << " now " << ResidentBytes();
  loop.request_stop();
  loop.join();
  Free(pin);
}

// Heaps in use, from glibc's own report.
int HeapCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

TEST(AllocatorTest, ManyThreadsShareAFewHeaps) {
  ConfigureAllocator();
  // Each thread that allocates while the others live would otherwise get a heap of its own.
  constexpr int kThreads = 32;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = std::malloc(4096);
      std::memset(block, 1, 4096);
      ++ready;
      while (!go) std::this_thread::yield();
      std::free(block);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  const int heaps = HeapCount();
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GE(heaps, 1);
  EXPECT_LE(heaps, kMaxArenas);
}

}  // namespace
}  // namespace pluvo::platform::memory
