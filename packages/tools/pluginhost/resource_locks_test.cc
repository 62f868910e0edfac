/*
 * Checks on a single thread how ResourceLocks decides: readers keep a writer out, a writer keeps
 * everyone out, keys do not affect each other, and an ended context fails first. Requests that
 * meet a conflict pass wait as false, because waiting would block the one thread that could
 * release.
 */
#include "packages/tools/pluginhost/resource_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::tools::pluginhost {
namespace {

TEST(ResourceLocksTest, SharedHoldersExcludeWritersWithoutWaiting) {
  ResourceLocks locks;
  const Context ctx;
  Result<ResourceLocks::Release> first = locks.Acquire(ctx, "models/a", false, false);
  PLUVO_ASSERT_OK(first);
  Result<ResourceLocks::Release> second = locks.Acquire(ctx, "models/a", false, false);
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(locks.State("models/a"), (LockState{.readers = 2, .writer = false}));

  Result<ResourceLocks::Release> writer = locks.Acquire(ctx, "models/a", true, false);
  ASSERT_FALSE(writer.ok());
  EXPECT_TRUE(Is(writer.error(), kErrResourceBusy));
  EXPECT_EQ(writer.error().Message(), "resource is busy");
  // Another key is independent.
  Result<ResourceLocks::Release> other = locks.Acquire(ctx, "models/b", true, false);
  PLUVO_ASSERT_OK(other);

  (*first)();
  (*first)();  // a second call changes nothing
  // The first closure ran twice but gave up one hold, so 2 readers become 1 and not 0, and the
  // exclusive request below is still refused.
  EXPECT_EQ(locks.State("models/a").readers, 1);
  EXPECT_FALSE(locks.Acquire(ctx, "models/a", true, false).ok());
  (*second)();
  // The last release erased the entry, and State answers an absent key with the default value.
  EXPECT_EQ(locks.State("models/a"), LockState{});
  Result<ResourceLocks::Release> exclusive = locks.Acquire(ctx, "models/a", true, false);
  PLUVO_ASSERT_OK(exclusive);
  EXPECT_EQ(locks.State("models/a"), (LockState{.readers = 0, .writer = true}));
  (*exclusive)();
  (*other)();
  EXPECT_EQ(locks.EntryCount(), 0u);
}

TEST(ResourceLocksTest, ExclusiveHolderRefusesEveryOtherRequest) {
  ResourceLocks locks;
  const Context ctx;
  Result<ResourceLocks::Release> writer = locks.Acquire(ctx, "k", true, false);
  PLUVO_ASSERT_OK(writer);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    Result<ResourceLocks::Release> refused = locks.Acquire(ctx, "k", exclusive, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), kErrResourceBusy));
  }
  (*writer)();
  // A refusal without wait returns before waiters is raised, so the two refused requests leave
  // nothing that would keep the entry alive.
  EXPECT_EQ(locks.EntryCount(), 0u);
}

TEST(ResourceLocksTest, EndedContextFailsBeforeLooking) {
  ResourceLocks locks;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The key is free, so only the context can cause a failure; it is checked before the map is
  // touched, hence no entry.
  Result<ResourceLocks::Release> got = locks.Acquire(ctx, "k", false, true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  EXPECT_EQ(locks.EntryCount(), 0u);
  EXPECT_EQ(locks.State("never"), LockState{});
}

}  // namespace
}  // namespace pluvo::tools::pluginhost
