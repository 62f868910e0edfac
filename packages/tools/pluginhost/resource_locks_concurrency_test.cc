/*
 * Runs ResourceLocks across threads: an exclusive request that outlasts its shared holders, a
 * waiter whose context ends, and eight workers mixing both kinds of hold on one key. Each test
 * ends by expecting no entries, so a forgotten hold or waiter shows up as a leftover.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/tools/pluginhost/resource_locks.h"

namespace pluvo::tools::pluginhost {
namespace {

TEST(ResourceLocksConcurrencyTest, ExclusiveWaiterWaitsForBothSharedHolders) {
  ResourceLocks locks;
  const Context ctx;
  Result<ResourceLocks::Release> first = locks.Acquire(ctx, "dir", false, true);
  PLUVO_ASSERT_OK(first);
  Result<ResourceLocks::Release> second = locks.Acquire(ctx, "dir", false, true);
  PLUVO_ASSERT_OK(second);

  std::atomic<bool> granted{false};
  ResourceLocks::Release writer;
  std::thread waiter([&] {
    Result<ResourceLocks::Release> got = locks.Acquire(ctx, "dir", true, true);
    PLUVO_EXPECT_OK(got);
    if (got.ok()) writer = *got;
    // Set last, so a true value means the result has been dealt with and writer is already stored.
    granted = true;
  });
  // A third reader is still let in while the writer waits.
  Result<ResourceLocks::Release> third = locks.Acquire(ctx, "dir", false, false);
  PLUVO_ASSERT_OK(third);
  (*first)();
  (*third)();
  // Three shared holds less two releases leave one reader, which is enough to keep the writer out.
  EXPECT_FALSE(granted.load());
  EXPECT_EQ(locks.State("dir").readers, 1);
  (*second)();
  PLUVO_ASSERT_EVENTUALLY(granted.load());
  waiter.join();
  EXPECT_EQ(locks.State("dir"), (LockState{.readers = 0, .writer = true}));
  // Released from another thread than the one that acquired.
  std::thread([&] { writer(); }).join();
  EXPECT_EQ(locks.EntryCount(), 0u);
}

TEST(ResourceLocksConcurrencyTest, CancelledWaiterReturnsItsErrorAndLeavesNoEntry) {
  ResourceLocks locks;
  Result<ResourceLocks::Release> holder = locks.Acquire(Context::Background(), "k", true, false);
  PLUVO_ASSERT_OK(holder);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  std::atomic<bool> done{false};
  std::thread waiter([&, wait_ctx = ctx] {
    Result<ResourceLocks::Release> got = locks.Acquire(wait_ctx, "k", false, true);
    if (!got.ok()) result = got.error();
    done = true;
  });
  // Once the request is counted it has been refused by the holder, so the cancel tests a waiting
  // request and not the context check at the start of Acquire.
  PLUVO_ASSERT_EVENTUALLY(locks.Waiters("k") == 1);
  cancel();
  PLUVO_ASSERT_EVENTUALLY(done.load());
  waiter.join();
  EXPECT_TRUE(Is(result, ErrCanceled())) << result.Message();
  EXPECT_EQ(locks.Waiters("k"), 0);
  // The departing waiter lowers only its own count; the entry is not idle, so it stays until the
  // holder lets go.
  EXPECT_EQ(locks.State("k"), (LockState{.readers = 0, .writer = true}));
  (*holder)();
  EXPECT_EQ(locks.EntryCount(), 0u);
}

TEST(ResourceLocksConcurrencyTest, ManyThreadsNeverShareAnExclusiveHold) {
  ResourceLocks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        // Worker 0 asks for exclusive holds in rounds 0, 3, 6 and worker 1 in rounds 2, 5, 8, so
        // both kinds keep meeting.
        const bool exclusive = (i + round) % 3 == 0;
        Result<ResourceLocks::Release> release =
            locks.Acquire(Context::Background(), "shared", exclusive, true);
        if (!release.ok()) continue;
        // A reader adds 1 and a writer 100, and fetch_add returns the value before the addition.
        // Eight workers cannot reach 100 with readers alone, so a writer must see 0 and a reader
        // must see less than 100.
        const int now = exclusive ? inside.fetch_add(100) : inside.fetch_add(1);
        if (exclusive ? now != 0 : now >= 100) overlap = true;
        exclusive ? inside.fetch_sub(100) : inside.fetch_sub(1);
        (*release)();
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(locks.EntryCount(), 0u);
}

}  // namespace
}  // namespace pluvo::tools::pluginhost
