// Conversation deletes and task mutation gates against work on other threads: a delete
// cancels the first write of a task of its conversation and waits for it instead of refusing,
// and a second mutation of one task waits for the first to be released.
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

class ConversationConcurrencyTest : public testing::CoordinatorDatabaseTest {};

TEST_P(ConversationConcurrencyTest, ADeleteCancelsAFirstWriteInFlightAndWaitsForIt) {
  PLUVO_ASSERT_OK(store_->UpsertConversation(
      ctx_, {.id = "c1", .scope_id = "studio", .kind = "image", .title = "c1"}));
  GenerationTaskRecord task = Running("t1");
  task.conversation_id = "c1";
  PLUVO_ASSERT_OK(store_->Upsert(task));

  // The first write of t1 as the write gate registers it; it ends once it is cancelled.
  auto [write_ctx, cancel_write] = WithCancel(ctx_);
  OneShot write_done;
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().writes["t1"] = PluginTaskWrite{.cancel = cancel_write,
                                                         .done = write_done,
                                                         .conversation_id = "c1",
                                                         .execution_id = tasks::ExecutionID(task),
                                                         .initial = true};
  }
  std::jthread writer([&, write_ctx = write_ctx] {
    write_ctx.Wait();
    {
      std::lock_guard<std::mutex> lock(coordinator_->state().mu);
      coordinator_->state().writes.erase("t1");
    }
    write_done.Fire();
  });
  auto reserved = coordinator_->PrepareConversation(ctx_, "c1", std::nullopt);
  PLUVO_ASSERT_OK(reserved);

  EXPECT_THAT(coordinator_->DeleteGenerationConversation("c1"), testsupport::IsOkAndHolds(true));
  EXPECT_TRUE(write_ctx.Done());
  EXPECT_TRUE(reserved->ctx.Done()) << "the delete cancels the conversation's reservations";
  EXPECT_FALSE(store_->Get("t1")->second);
  reserved->release();
}

TEST_P(ConversationConcurrencyTest, ASecondTaskMutationWaitsForTheFirst) {
  PLUVO_ASSERT_OK(store_->Upsert(Running("t1")));
  GenerationCoordinator::Lock lock(coordinator_->state().mu);
  auto first = coordinator_->BeginPluginTaskMutationLocked(lock, ctx_, "t1");
  PLUVO_ASSERT_OK(first);
  lock.unlock();

  std::atomic<bool> entered = false;
  std::jthread second([&] {
    GenerationCoordinator::Lock inner(coordinator_->state().mu);
    auto gate = coordinator_->BeginPluginTaskMutationLocked(inner, ctx_, "t1");
    PLUVO_ASSERT_OK(gate);
    entered = true;
    gate->release();
  });
  EXPECT_TRUE(coordinator_->WorkspaceBusy(ctx_).first);  // the waiter waits without the lock
  EXPECT_FALSE(entered.load());

  lock.lock();
  first->release();
  lock.unlock();
  second.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(coordinator_->state().mutations.empty());
}

TEST_P(ConversationConcurrencyTest, TaskMutationsOfAnotherAccountOrAfterCloseAreRefused) {
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "alice");
  GenerationCoordinator alice = coordinator_->ForAccount("alice");
  GenerationTaskRecord task = Running("t1");
  task.project_id = "p1";
  PLUVO_ASSERT_OK(alice.CommitImported(ctx_, task));

  GenerationCoordinator::Lock lock(coordinator_->state().mu);
  auto held = alice.BeginPluginTaskMutationLocked(lock, ctx_, "t1");
  PLUVO_ASSERT_OK(held);
  GenerationCoordinator bob = coordinator_->ForAccount("bob");
  auto refused = bob.BeginPluginTaskMutationLocked(lock, ctx_, "t1");
  ASSERT_FALSE(refused.ok());
  held->release();
  lock.unlock();

  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  lock.lock();
  auto closing = coordinator_->BeginPluginTaskMutationLocked(lock, ctx_, "t1");
  ASSERT_FALSE(closing.ok());
  // The gate is tied to the root context, which Close ended.
  EXPECT_TRUE(Is(closing.error(), ErrCanceled())) << closing.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Engines, ConversationConcurrencyTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
