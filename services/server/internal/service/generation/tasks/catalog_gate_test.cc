// Catalog gates under concurrency: callers that need the same gates in opposite orders,
// waiters that give up, repeated keys and the events a holder's replays queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/tasks/catalog_gates.h"

namespace pluvo::service::generation::tasks {
namespace {

TEST(CatalogGateTest, WritersNeedingBothScopesInOppositeOrdersBothFinish) {
  GenerationCatalogCoordinator gates;
  // Counts writers between Acquire and release; fetch_add returns the count before it, so anything
  // but 0 means both were inside at once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto writer = [&](std::vector<std::string> projects) {
    for (int i = 0; i < 200; ++i) {
      Result<CatalogGateRelease> release =
          gates.Acquire(Context::Background(), CatalogScopeKeys(projects));
      ASSERT_TRUE(release.ok()) << release.error().Message();
      if (inside.fetch_add(1) != 0) overlapped = true;
      inside.fetch_sub(1);
      (*release)();
    }
  };
  std::thread a(writer, std::vector<std::string>{"project-a", "project-b"});
  std::thread b(writer, std::vector<std::string>{"project-b", "project-a"});
  // A deadlock between the opposite key orders would show as a join that never returns.
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(gates.GateCount(), 0u);
}

TEST(CatalogGateTest, WaiterWhoseContextEndsLeavesNoGateBehind) {
  GenerationCatalogCoordinator gates;
  Result<CatalogGateRelease> held = gates.AcquireOne(Context::Background(), "scope:a");
  PLUVO_ASSERT_OK(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<CatalogGateRelease> waited = Error("not run");
  // The keys are sorted, so the waiter asks for the held scope:a first and never gets as far as
  // scope:b. Whether cancel() comes before or during the wait, the result is the same error.
  std::thread waiter([&, ctx = ctx] { waited = gates.Acquire(ctx, {"scope:b", "scope:a"}); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(waited.error(), ErrCanceled())) << waited.error().Message();
  (*held)();
  EXPECT_EQ(gates.GateCount(), 0u);

  // A context that has already ended never takes a free gate.
  EXPECT_FALSE(gates.AcquireOne(ctx, "scope:c").ok());
  EXPECT_EQ(gates.GateCount(), 0u);
}

TEST(CatalogGateTest, RepeatedKeysAreTakenOnceAndEventsComeBackWithTheRelease) {
  GenerationCatalogCoordinator gates;
  // The project id "p 1" is cleaned to "p-1", so the first two keys are equal and two gates are
  // taken. Without that merging, the second attempt would wait for the gate this call already
  // holds.
  Result<CatalogGateRelease> release =
      gates.Acquire(Context::Background(), {CatalogScopeKey("p 1"), "scope:p-1", "task:t1"});
  PLUVO_ASSERT_OK(release);
  EXPECT_EQ(gates.GateCount(), 2u);
  GenerationCatalogEvent event;
  event.task.id = "t1";
  // Enqueue cleans the id as well and so finds the scope:p-1 gate.
  gates.Enqueue("p 1", event);
  std::vector<GenerationCatalogEvent> events = (*release)();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].task.id, "t1");
  EXPECT_EQ(gates.GateCount(), 0u);
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
