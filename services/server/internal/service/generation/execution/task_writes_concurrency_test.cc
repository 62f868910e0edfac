// Two coordinator writes of one task from two threads: the store's completion listener holds
// the first write open until the test opens its gate, so the second must wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"

namespace pluvo::service::generation::execution {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class TaskWritesConcurrencyTest : public testing::CoordinatorDatabaseTest {};

// Both writers start from the same read row. The first completes it, so the second, once let
// through, finds a row that differs from its snapshot and gets false.
TEST_P(TaskWritesConcurrencyTest, ASecondObservedWriteWaitsAndDoesNotLandOnAChangedRow) {
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, Running("t1")));
  GenerationTaskRecord read = Stored("t1");

  OneShot in_store, gate;
  // Runs inside the first write's store call, where the coordinator's mutex is free, so the test
  // and the second writer can take it.
  store_->SetTaskCompletionListener([&](const GenerationTaskRecord&) {
    in_store.Fire();
    gate.Wait();
  });

  std::atomic<bool> gate_opened = false;
  std::jthread first([&] {
    GenerationTaskRecord done = read;
    done.status = "completed";
    done.text = "first";
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    EXPECT_THAT(coordinator_->WriteObservedPluginTaskLocked(lock, ctx_, false, read, done),
                testsupport::IsOkAndHolds(true));
  });
  // Makes sure the first write is registered before the second thread starts; otherwise the second
  // could go first.
  in_store.Wait();
  EXPECT_TRUE(coordinator_->WorkspaceBusy(ctx_).first);

  std::atomic<bool> second_returned = false;
  std::jthread second([&] {
    GenerationTaskRecord update = read;
    update.text = "second";
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    Result<bool> written =
        coordinator_->WriteObservedPluginTaskLocked(lock, ctx_, false, read, update);
    EXPECT_TRUE(gate_opened.load()) << "the second write did not wait for the first";
    EXPECT_THAT(written, testsupport::IsOkAndHolds(false));
    second_returned = true;
  });
  // Set before the gate fires, so a second writer that waited is sure to read true.
  gate_opened = true;
  gate.Fire();
  first.join();
  ASSERT_TRUE(testsupport::Eventually([&] { return second_returned.load(); }));
  second.join();

  GenerationTaskRecord stored = Stored("t1");
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.text, "first");
  // The refused write must have removed its entry as well as the one that landed.
  std::lock_guard<std::mutex> lock(coordinator_->state().mu);
  EXPECT_TRUE(coordinator_->state().writes.empty());
}

// Nothing fires mutation_done or erases the mutation, so the writer can return only through its
// cancelled context.
TEST_P(TaskWritesConcurrencyTest, AWaitingWriterEndsWithItsContext) {
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, Running("t1")));
  GenerationTaskRecord read = Stored("t1");
  OneShot mutation_done;
  {
    // The scope releases the mutex before the writer thread needs it.
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().mutations["t1"] = PluginTaskMutation{.done = mutation_done};
  }
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> returned = false;
  std::jthread writer([&, ctx = ctx] {
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    Result<bool> written =
        coordinator_->WriteObservedPluginTaskLocked(lock, ctx, false, read, read);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(Is(written.error(), ErrCanceled())) << written.error().Message();
    returned = true;
  });
  // May come before or after the writer starts waiting; both must end in the cancellation error.
  cancel();
  ASSERT_TRUE(testsupport::Eventually([&] { return returned.load(); }));
}

// Runs both tests once for each engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, TaskWritesConcurrencyTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
