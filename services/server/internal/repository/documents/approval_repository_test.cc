// The approval store's conditional writes on a real SQLite file and on the PostgreSQL test
// server.
#include "services/server/internal/repository/documents/approval_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_test_support.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::repository::documents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;

DocumentToolApprovalModel PendingApproval(std::string project, std::string id, int created) {
  DocumentToolApprovalModel row;
  row.project_id = std::move(project);
  row.id = std::move(id);
  row.tool_name = "delete_document";
  row.document_id = "d1";
  row.status = std::string(kApprovalPending);
  row.request_json = R"({"name":"delete_document"})";
  row.created_at = testing::At(created);
  return row;
}

class ApprovalRepositoryTest : public testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    approvals_ = std::make_unique<DocumentToolApprovalRepository>(db_);
  }
  void TearDown() override {
    approvals_.reset();
    ContentDatabaseTest::TearDown();
  }

  std::vector<std::string> PendingIDs(const std::string& project) {
    auto rows = approvals_->ListPendingDocumentToolApprovals(ctx_, project);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r.id);
    }
    return ids;
  }

  std::unique_ptr<DocumentToolApprovalRepository> approvals_;
};

TEST_P(ApprovalRepositoryTest, ListsPendingRowsOfTheProjectOldestFirst) {
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a3", 3)));
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a1", 1)));
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p2", "a2", 2)));
  DocumentToolApprovalModel done = PendingApproval("p1", "a0", 0);
  done.status = std::string(kApprovalRejected);
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, done));

  EXPECT_THAT(PendingIDs(" p1 "), ElementsAre("a1", "a3"));
  EXPECT_THAT(PendingIDs("p2"), ElementsAre("a2"));
  EXPECT_TRUE(PendingIDs("nope").empty());

  Error duplicate = approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a1", 9));
  ASSERT_TRUE(duplicate);
  EXPECT_THAT(duplicate.Message(), ::testing::StartsWith("creating document tool approval: "));
}

TEST_P(ApprovalRepositoryTest, GetAnswersTheRowOrTheBareNotFoundError) {
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a1", 1)));
  auto row = approvals_->GetDocumentToolApproval(ctx_, " p1 ", " a1 ");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->request_json, R"({"name":"delete_document"})");
  EXPECT_EQ(row->created_at, testing::At(1));
  EXPECT_FALSE(row->decided_at.has_value());

  auto missing = approvals_->GetDocumentToolApproval(ctx_, "p2", "a1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "record not found");
}

TEST_P(ApprovalRepositoryTest, DecidingChangesOnlyAPendingRowAndOnlyOnce) {
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a1", 1)));
  auto first = approvals_->DecidePendingDocumentToolApproval(ctx_, "p1", "a1", " applying ",
                                                             "2024-05-01T08:00:05.25Z", "  ");
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(*first);
  auto second = approvals_->DecidePendingDocumentToolApproval(ctx_, "p1", "a1", "rejected",
                                                              "2024-05-01T08:00:09Z", "{}");
  PLUVO_ASSERT_OK(second);
  EXPECT_FALSE(*second);

  auto row = approvals_->GetDocumentToolApproval(ctx_, "p1", "a1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->status, "applying");
  EXPECT_EQ(row->decision_payload_json, "") << "a blank payload leaves the column alone";
  ASSERT_TRUE(row->decided_at.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*row->decided_at), "2024-05-01T08:00:05.25Z");
  EXPECT_TRUE(PendingIDs("p1").empty());
}

TEST_P(ApprovalRepositoryTest, FinishingNeedsTheAppliedClaim) {
  PLUVO_ASSERT_OK(approvals_->CreateDocumentToolApproval(ctx_, PendingApproval("p1", "a1", 1)));
  Error unclaimed = approvals_->FinishDocumentToolApproval(ctx_, "p1", "a1", "approved", "{}");
  EXPECT_TRUE(Is(unclaimed, ErrApprovalEffectNotClaimed)) << unclaimed.Message();

  auto claimed = approvals_->DecidePendingDocumentToolApproval(ctx_, "p1", "a1", "applying",
                                                               "2024-05-01T08:00:05Z", "");
  PLUVO_ASSERT_OK(claimed);
  PLUVO_ASSERT_OK(approvals_->FinishDocumentToolApproval(ctx_, "p1", "a1", "approved",
                                                         R"({"deletedIds":["d1"]})"));
  Error again = approvals_->FinishDocumentToolApproval(ctx_, "p1", "a1", "failed", "{}");
  EXPECT_EQ(again.Message(), "approval effect is no longer claimed");

  auto row = approvals_->GetDocumentToolApproval(ctx_, "p1", "a1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->status, "approved");
  EXPECT_EQ(row->decision_payload_json, R"({"deletedIds":["d1"]})");
}

INSTANTIATE_TEST_SUITE_P(Engines, ApprovalRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::documents
