// Named locks of plug-in resources through the manager: which locks are valid, shared and
// exclusive holders with and without waiting, what a held lock keeps from changing, and the
// lock state.
#include <gtest/gtest.h>

#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

const Context kLockCtx = Context::Background();

// Same convention as for the messages of refusals elsewhere: "(ok)" stands for a granted lock.
template <typename T>
std::string LockErrText(const Result<T>& got) {
  return got.ok() ? "(ok)" : got.error().Message();
}

TEST(PluginResourceLockTest, OnlyOneElementResourcesAndPlainKeysAreLocks) {
  Manager manager(nullptr, nullptr);
  // The pairs 128 and 129 mark the longest key. A slash is refused on both sides, because the
  // lock's name joins resource and key with one and could otherwise be read in two ways.
  const struct {
    const char* resource;
    std::string key;
    bool valid;
  } cases[] = {
      {"comfyui", "aZ9:.-_", true},
      {"comfyui", std::string(128, 'k'), true},
      {"comfyui", std::string(129, 'k'), false},
      {"comfyui", "models/sdxl", false},
      {"comfyui", "", false},
      {"comfyui", "with space", false},
      {"a/b", "models", false},
      {"../x", "models", false},
      {".", "models", false},
      {"", "models", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " " + c.key);
    Result<Release> got = manager.AcquireResourceLock(kLockCtx, c.resource, c.key, false, false);
    EXPECT_EQ(got.ok(), c.valid) << LockErrText(got);
    // Released at once, so that no case leaves a runtime or resource use behind for the next.
    if (got.ok()) (*got)();
    if (!c.valid) {
      EXPECT_EQ(LockErrText(got), "invalid resource lock");
    }
    // Asking for the state applies the same check, so a name that cannot be locked cannot be
    // queried either.
    EXPECT_EQ(manager.ResourceLockState(kLockCtx, c.resource, c.key).ok(), c.valid);
  }
  PLUVO_ASSERT_OK(manager.Close(kLockCtx));
}

TEST(PluginResourceLockTest, SharedHoldersExcludeAWriterUntilBothRelease) {
  Manager manager(nullptr, nullptr);
  Result<Release> first = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", false, false);
  // Asks to wait, but is granted immediately on this same thread because readers share the lock.
  Result<Release> second = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", false, true);
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(*manager.ResourceLockState(kLockCtx, "comfyui", "models"),
            (tools::pluginhost::LockState{.readers = 2, .writer = false}));
  // Locks of one resource are separate per key, and a key nobody holds reads as no readers and no
  // writer.
  EXPECT_EQ(*manager.ResourceLockState(kLockCtx, "comfyui", "other"),
            (tools::pluginhost::LockState{}));

  Result<Release> refused = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", true, false);
  EXPECT_EQ(LockErrText(refused), "runtime is busy: resource is busy");
  EXPECT_TRUE(Is(refused.error(), kErrBusy));

  // A waiting writer does not hold back a third reader.
  std::atomic<bool> granted{false};
  Release writer;
  std::thread waiter([&] {
    Result<Release> got = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", true, true);
    if (got.ok()) writer = *got;
    granted = got.ok();
  });
  // Makes sure the writer is queued before the third reader asks; otherwise the reader might
  // simply have come first. The name is the resource id, a slash and the key.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return manager.plugin_resource_locks().Waiters("comfyui/models") == 1; }));
  Result<Release> third = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", false, false);
  PLUVO_ASSERT_OK(third);
  (*first)();
  (*second)();
  (*first)();  // a second release does nothing
  // Three readers held the lock and two have gone. Had the repeated call of first counted, the
  // readers would have dropped to zero and let the writer in.
  EXPECT_FALSE(granted);
  (*third)();
  // The join also makes it valid to read writer, which the other thread assigned.
  waiter.join();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*manager.ResourceLockState(kLockCtx, "comfyui", "models"),
            (tools::pluginhost::LockState{.readers = 0, .writer = true}));
  writer();
  // The table keeps no entry for a lock without holders or waiters, so it does not grow with the
  // keys once used.
  EXPECT_EQ(manager.plugin_resource_locks().EntryCount(), 0u);
  PLUVO_ASSERT_OK(manager.Close(kLockCtx));
}

TEST(PluginResourceLockTest, AHeldLockKeepsTheResourceAndRuntimeInUse) {
  Manager manager(nullptr, nullptr);
  Result<Release> held = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", true, false);
  PLUVO_ASSERT_OK(held);
  // Any held lock counts as a use of its resource and of the runtime, so both changes are refused
  // until it is released.
  EXPECT_FALSE(manager.BeginPluginResourceChange("comfyui").ok()) << "no update while locked";
  EXPECT_TRUE(Is(manager.BeginWorkspaceChange(kLockCtx).error(), kErrBusy));
  (*held)();

  Result<Release> change = manager.BeginPluginResourceChange("comfyui");
  PLUVO_ASSERT_OK(change);
  // Refused at once although waiting was allowed: waiting applies to the lock itself, not to a
  // change of the resource.
  Result<Release> during = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", false, true);
  EXPECT_EQ(LockErrText(during), "runtime is busy: resource is being changed");
  (*change)();

  // A waiting request ends with its context, unwrapped.
  Result<Release> writer = manager.AcquireResourceLock(kLockCtx, "comfyui", "models", true, false);
  PLUVO_ASSERT_OK(writer);
  auto [ctx, cancel] = WithCancel(kLockCtx);
  // The main thread blocks in the request below, so another one has to cancel it, and only after
  // the request is seen waiting.
  std::thread later([&, cancel = cancel] {
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return manager.plugin_resource_locks().Waiters("comfyui/models") == 1; }));
    cancel();
  });
  Result<Release> cancelled = manager.AcquireResourceLock(ctx, "comfyui", "models", false, true);
  later.join();
  EXPECT_EQ(LockErrText(cancelled), "context canceled");
  (*writer)();
  // Succeeds only if the cancelled request gave back its use of the resource too, not just the
  // writer.
  PLUVO_ASSERT_OK(manager.BeginPluginResourceChange("comfyui"));
  PLUVO_ASSERT_OK(manager.Close(kLockCtx));
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
