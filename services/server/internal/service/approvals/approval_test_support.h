// The approval service over the real document service on a SQLite file and on the
// PostgreSQL test server, with an executor that counts its deletions, for the approval
// tests and the concurrency tests.
//
//   class DecideTest : public testing::ApprovalServiceFixture {};
//   AddDocument("d1");
//   auto decided = Decide(Request("delete_document", "d1", 1).id, "approved");
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/server/internal/service/approvals/service.h"
#include "services/server/internal/service/documents/approval_effect.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::approvals::testing {

// A guard that reports one fixed run status and counts its calls.
class FixedRunGuard : public RunDecisionGuard {
 public:
  FixedRunGuard(std::string status, bool found) : status_(std::move(status)), found_(found) {}
  Error WithRunStatus(const Context&, std::string_view, std::string_view,
                      const Callback& callback) const override {
    ++calls;
    return callback(status_, found_);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string status_;
  bool found_;
};

class ApprovalServiceFixture : public documents::testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    approvals_ = NewCountingService();
  }

  // An approval service over the test database (as another process would have) whose
  // executor deletes through the test's document service and counts its runs.
  std::shared_ptr<Service> NewCountingService() {
    auto approvals = NewService(
        std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
    std::shared_ptr<documents::Service> docs = service_;
    approvals->SetExecutor(
        [this, docs](const Context& ctx, const DocumentToolApprovalRecord& record) {
          ++executions_;
          return documents::ApplyApprovalEffect(*docs, ctx, record);
        });
    return approvals;
  }

  // A document of p1 at version 1.
  std::string AddDocument(const std::string& id) {
    auto created = Create("p1", {.id = id, .title = "T " + id, .category = "reference"});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return id;
  }

  DocumentToolApprovalRecord Request(const std::string& tool, const std::string& document,
                                     int64_t expected_version = 0) {
    auto created = approvals_->CreateDocumentToolApproval(ctx_, " p1 ",
                                                          {.expected_version = expected_version,
                                                           .name = tool,
                                                           .document_id = document,
                                                           .title = " Delete it ",
                                                           .summary = "why"});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? *created : DocumentToolApprovalRecord{};
  }

  Result<DocumentToolApprovalRecord> Decide(const std::string& id, const std::string& decision) {
    return approvals_->DecideDocumentToolApproval(ctx_, "p1", id, decision, std::nullopt);
  }

  std::shared_ptr<Service> approvals_;
  std::atomic<int> executions_{0};
};

}  // namespace pluvo::service::approvals::testing
