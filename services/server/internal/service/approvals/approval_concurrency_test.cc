// Approvals decided while others wait for them or decide them too, from two service
// instances over one database as two processes would: the deletion runs once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/approvals/approval_test_support.h"

namespace pluvo::service::approvals {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::AnyOf;
using ::testing::ElementsAre;

class ApprovalConcurrencyTest : public testing::ApprovalServiceFixture {};

TEST_P(ApprovalConcurrencyTest, ConcurrentApprovalsFromTwoInstancesDeleteOnce) {
  AddDocument("d1");
  DocumentToolApprovalRecord record = Request("delete_document", "d1", 1);
  // The second instance has a mutex of its own, so between the two only the database row can
  // settle who wins. Both executors add to the same executions_ counter.
  std::shared_ptr<Service> other = NewCountingService();
  constexpr int kDeciders = 6;
  std::latch start(kDeciders);
  // Sized up front so that each thread writes to its own element and no lock is needed.
  std::vector<Result<DocumentToolApprovalRecord>> results(kDeciders, Error("not run"));
  std::vector<std::thread> deciders;
  for (int i = 0; i < kDeciders; ++i) {
    deciders.emplace_back([&, i] {
      // Even threads use one instance and odd threads the other, three each, so there is
      // contention both within an instance and between them.
      Service& mine = i % 2 == 0 ? *approvals_ : *other;
      // No thread goes on until all six have arrived, which makes their decisions overlap.
      start.arrive_and_wait();
      results[i] = mine.DecideDocumentToolApproval(ctx_, "p1", record.id, "approved", {});
    });
  }
  for (std::thread& t : deciders) t.join();

  EXPECT_EQ(executions_, 1);
  for (const auto& result : results) {
    // Several results may be ok: a decision that comes after the winner has finished gets the
    // stored approved record back. The counter above is what proves a single deletion.
    if (result.ok()) {
      EXPECT_EQ(result->status, "approved") << "a decision never answers mid-way";
      continue;
    }
    // Lost the claim to another decision, or saw the winner still applying.
    EXPECT_THAT(
        result.error().Message(),
        AnyOf("审批已被处理", "审批执行失败或结果尚未确认，请在 Pluvo 检查文档；不会重复执行"));
  }
  auto final_record = approvals_->GetDocumentToolApproval(ctx_, "p1", record.id);
  PLUVO_ASSERT_OK(final_record);
  EXPECT_EQ((*final_record)->status, "approved");
  // The result of the deletion was merged into the stored decision payload.
  EXPECT_EQ((*final_record)->decision_payload->get().dump(), R"({"deletedIds":["d1"]})");
}

TEST_P(ApprovalConcurrencyTest, WaitingReturnsOnceTheUserDecided) {
  DocumentToolApprovalRecord record = Request("rename_document", "d1");
  std::thread decider([&] {
    // The waiter polls every few milliseconds; deciding at any point ends its wait.
    auto decided = approvals_->DecideDocumentToolApproval(ctx_, "p1", record.id, "rejected", {});
    EXPECT_TRUE(decided.ok());
  });
  auto waited =
      approvals_->WaitForDocumentToolApproval(ctx_, "p1", record.id, std::chrono::milliseconds(5));
  // Joined before any assertion that can return early, because destroying a thread that is still
  // joinable ends the process.
  decider.join();
  PLUVO_ASSERT_OK(waited);
  EXPECT_EQ(waited->status, "rejected");

  // An unknown id ends the wait with the read error at once and is not polled for.
  auto missing =
      approvals_->WaitForDocumentToolApproval(ctx_, "p1", "nope", std::chrono::milliseconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));

  DocumentToolApprovalRecord open = Request("rename_document", "d1");
  // Nobody decides this approval, so only the 30 ms deadline can end the wait, after a few polls
  // of 5 ms.
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(30));
  auto timed_out = approvals_->WaitForDocumentToolApproval(short_ctx, "p1", open.id,
                                                           std::chrono::milliseconds(5));
  cancel();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
}

TEST_P(ApprovalConcurrencyTest, TheDeletingToolWaitsForTheDecision) {
  AddDocument("d1");
  // The tool gets a new document service wired to the approvals. The executor still holds the one
  // it captured in SetUp, so both work on the same database through separate services.
  service_ = NewWriteService(/*shared_lock=*/true, nullptr, approvals_);
  std::thread user([&] {
    // Decide the first pending approval as soon as it shows up.
    for (int i = 0; i < 2000; ++i) {
      auto pending = approvals_->ListPendingDocumentToolApprovals(ctx_, "p1");
      if (pending.ok() && !pending->empty()) {
        EXPECT_TRUE(Decide(pending->front().id, "approved").ok());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no approval appeared";
  });
  auto deleted = documents::DeleteWorkspaceDocumentAfterApproval(
      *service_, ctx_, "p1", 1, std::chrono::milliseconds(5),
      {.name = "delete_document", .document_id = "d1"});
  user.join();
  PLUVO_ASSERT_OK(deleted);
  EXPECT_THAT(deleted->deleted_ids, ElementsAre("d1"));
  // The executor does the deleting as part of the decision, and the tool still reports it as a new
  // deletion, not as a document that was already gone.
  EXPECT_FALSE(deleted->already_deleted);
}

INSTANTIATE_TEST_SUITE_P(Engines, ApprovalConcurrencyTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::approvals
