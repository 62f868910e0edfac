// Close against jobs still in flight on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/fake_runtime.h"

namespace pluvo::service::generation::execution {
namespace {

// Closes twice: first with a context that has already ended, then with one that never does, so the
// two halves of Close can be seen apart.
TEST(CoordinatorLifecycleTest, CloseThatOutlivesItsContextLeavesTheRuntimeOpenUntilTheDrain) {
  auto runtime = std::make_shared<testing::FakeRuntime>();
  GenerationCoordinator coordinator(CoordinatorDependencies{});
  coordinator.Install(runtime, Error());
  PLUVO_ASSERT_OK(coordinator.Start(Context::Background()));
  Context root = coordinator.state().root;
  // Holds the job count at one, so the first Close cannot drain and has to give up through its
  // context.
  coordinator.state().jobs.Add();  // a job in flight

  auto [expired, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = coordinator.Close(expired);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_EQ(runtime->closes.load(), 0);
  // The root context was copied before Close, so this shows that running work is told to stop even
  // though the wait failed.
  EXPECT_TRUE(root.Done());
  {
    std::lock_guard<std::mutex> lock(coordinator.state().mu);
    EXPECT_TRUE(coordinator.state().closing);
  }

  std::atomic<bool> closed = false;
  // Declared after closed and coordinator, so the thread is joined before either of them is
  // destroyed.
  std::jthread closer([&] {
    PLUVO_EXPECT_OK(coordinator.Close(Context::Background()));
    closed = true;
  });
  // Takes the count from one to zero. It may run before or after the closer starts to wait, since
  // the wait looks at the count and not at a past signal.
  coordinator.state().jobs.Done();
  ASSERT_TRUE(testsupport::Eventually([&] { return closed.load(); }));
  EXPECT_EQ(runtime->closes.load(), 1);
}

}  // namespace
}  // namespace pluvo::service::generation::execution
