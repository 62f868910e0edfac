#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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
  if (early) EXPECT_TRUE(early.SameAs(ErrCanceled()));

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

}  // namespace
}  // namespace pluvo::service::runtimemanager
