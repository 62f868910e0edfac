#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

const Context kCloseCtx = Context::Background();

TEST(ManagerConcurrencyTest, CloseCancelsAnOpenUseAndReturnsOnlyAfterItsRelease) {
  Manager manager(nullptr, nullptr);
  auto use_result = manager.BeginRuntimeUse(kCloseCtx);
  PLUVO_ASSERT_OK(use_result);
  access::RuntimeUse use = *use_result;
  std::atomic<bool> released{false};
  OneShot worker_done;
  // The use's holder ends its work once its context is cancelled by the close.
  std::thread holder([&] {
    use.ctx.Wait();
    released = true;
    use.release();
    worker_done.Fire();
  });

  // A close whose own context ends first answers that context's error; closing goes on.
  auto [short_ctx, cancel_short] = WithCancel(kCloseCtx);
  std::thread canceller([&, cancel = cancel_short] {
    use.ctx.Wait();
    cancel();
  });
  Error early = manager.Close(short_ctx);
  canceller.join();
  // Either the close saw its context end, or the use was already released.
  if (early) {
    EXPECT_TRUE(early.SameAs(ErrCanceled()));
  }

  PLUVO_EXPECT_OK(manager.Close(kCloseCtx));
  EXPECT_TRUE(released.load());
  worker_done.Wait();
  holder.join();
  EXPECT_TRUE(use.ctx.Done());
}

TEST(ManagerConcurrencyTest, LeasesAndUsesOnManyThreadsLeaveNothingCounted) {
  Manager manager(nullptr, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          Result<access::RuntimeUse> use = manager.BeginRuntimeUse(kCloseCtx);
          if (use.ok()) use->release();
        } else {
          Result<Release> lease = manager.BeginWorkspaceAdmission(kCloseCtx);
          if (lease.ok()) (*lease)();
        }
        Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kCloseCtx);
        if (change.ok()) change->release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  auto change_result = manager.BeginWorkspaceChange(kCloseCtx);
  PLUVO_ASSERT_OK(change_result);
  access::RuntimeUse change = *change_result;
  change.release();
  PLUVO_EXPECT_OK(manager.Close(kCloseCtx));
}

// Threads take runtime uses, workspace admissions and uses, plug-in resource uses and
// changes, and the exclusive change, each checking on its own side that nothing it
// excludes is held at the same time.
TEST(ManagerConcurrencyTest, TheExclusiveChangeAndResourceChangesNeverOverlapWhatTheyExclude) {
  Manager manager(nullptr, nullptr);
  std::atomic<int> uses{0}, admissions{0}, changes{0}, resource_users{0}, resource_changes{0};
  std::atomic<int> overlaps{0}, granted_changes{0}, granted_resource_changes{0};
  // The busy check runs while the change is only checked: admissions are refused then,
  // uses are not.
  manager.SetWorkspaceBusyCheck([&](const Context&) -> Result<bool> {
    if (changes.load() != 0) ++overlaps;
    return false;
  });
  auto check = [&](bool bad) {
    if (bad) ++overlaps;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((t + i) % 5) {
          case 0:
            if (Result<access::RuntimeUse> use = manager.BeginRuntimeUse(kCloseCtx); use.ok()) {
              ++uses;
              check(changes.load() != 0);
              --uses;
              use->release();
            }
            break;
          case 1:
            if (Result<Release> lease = manager.BeginWorkspaceAdmission(kCloseCtx); lease.ok()) {
              ++admissions;
              check(changes.load() != 0);
              --admissions;
              (*lease)();
            }
            break;
          case 2:
            if (Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kCloseCtx);
                change.ok()) {
              ++changes;
              ++granted_changes;
              check(changes.load() != 1 || uses.load() != 0 || admissions.load() != 0);
              --changes;
              change->release();
            }
            break;
          case 3:
            if (Result<Release> user = manager.UsePluginResource("comfy"); user.ok()) {
              ++resource_users;
              check(resource_changes.load() != 0);
              --resource_users;
              (*user)();
            }
            break;
          case 4:
            if (Result<Release> change = manager.BeginPluginResourceChange("comfy"); change.ok()) {
              ++resource_changes;
              ++granted_resource_changes;
              check(resource_changes.load() != 1 || resource_users.load() != 0);
              --resource_changes;
              (*change)();
            }
            break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(granted_changes, 0);
  EXPECT_GT(granted_resource_changes, 0);
  // Nothing is left counted: the change and a resource change are granted again.
  Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kCloseCtx);
  PLUVO_ASSERT_OK(change);
  change->release();
  Result<Release> resource_change = manager.BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(resource_change);
  (*resource_change)();
  PLUVO_EXPECT_OK(manager.Close(kCloseCtx));
}

// Threads keep taking runtime uses, each held until its context ends, while the manager
// closes: Close returns only when every admitted use has been given back, and refuses
// every use after it began.
TEST(ManagerConcurrencyTest, CloseWaitsForEveryUseTakenWhileItBegins) {
  Manager manager(nullptr, nullptr);
  std::atomic<int> held{0}, admitted{0};
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  OneShot first_use;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        Result<access::RuntimeUse> use = manager.BeginRuntimeUse(kCloseCtx);
        if (!use.ok()) {
          EXPECT_TRUE(Is(use.error(), access::kErrUnavailable)) << use.error().Message();
          return;
        }
        if (closed.load()) ++late;
        ++held;
        ++admitted;
        first_use.Fire();
        use->ctx.Wait();
        --held;
        use->release();
      }
    });
  }
  first_use.Wait();
  PLUVO_EXPECT_OK(manager.Close(kCloseCtx));
  closed = true;
  EXPECT_EQ(held, 0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(late, 0);
  EXPECT_GT(admitted, 0);
  EXPECT_FALSE(manager.BeginRuntimeUse(kCloseCtx).ok());
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
