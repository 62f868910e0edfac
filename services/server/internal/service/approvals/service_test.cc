// The approval lifecycle over the real document service, on a SQLite file and on the
// PostgreSQL test server: creation checks, listing, decisions with the deletion they run at
// most once, and waiting.
#include "services/server/internal/service/approvals/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documents/approval_effect.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::approvals {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

class ApprovalServiceTest : public documents::testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    approvals_ = NewService(
        std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
    std::shared_ptr<documents::Service> docs = service_;
    approvals_->SetExecutor(
        [this, docs](const Context& ctx, const DocumentToolApprovalRecord& record) {
          ++executions_;
          return documents::ApplyApprovalEffect(*docs, ctx, record);
        });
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

TEST_P(ApprovalServiceTest, CreateChecksOwnershipAndStoresAPendingRecord) {
  struct Case {
    DocumentToolApprovalRequest request;
    bool refused;
  };
  const Case cases[] = {
      {{.session_id = "s1", .name = "edit"}, true},
      {{.run_id = "r1", .name = "edit"}, true},
      {{.session_id = "s1", .run_id = "r1", .name = "delete_document", .document_id = "d1"}, true},
      {{.session_id = "s1", .run_id = "r1", .expected_version = 2, .name = "delete_document"},
       false},
      {{.expected_version = 0, .name = "delete_document", .document_id = "d1"}, false},
  };
  for (const Case& c : cases) {
    auto created = approvals_->CreateDocumentToolApproval(ctx_, "p1", c.request);
    if (c.refused) {
      ASSERT_FALSE(created.ok()) << c.request.name;
      EXPECT_EQ(created.error().Message(), "审批需要完整的任务归属和文档版本");
      EXPECT_TRUE(IsApprovalRefusal(created.error()));
    } else {
      PLUVO_EXPECT_OK(created);
    }
  }

  DocumentToolApprovalRecord record = Request(" delete_document ", " d9 ");
  EXPECT_THAT(record.id, StartsWith("approval-"));
  EXPECT_THAT(record.request.id, StartsWith("doc-tool-"));
  EXPECT_EQ(record.project_id, "p1");
  EXPECT_EQ(record.tool_name, "delete_document");
  EXPECT_EQ(record.document_id, "d9");
  EXPECT_EQ(record.title, "Delete it");
  EXPECT_EQ(record.request.title, " Delete it ") << "the request is kept as asked";
  EXPECT_EQ(record.status, "pending");

  auto listed = approvals_->ListPendingDocumentToolApprovals(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().id, record.id);
  EXPECT_EQ(json::Marshal(listed->back().request), json::Marshal(record.request));
  auto got = approvals_->GetDocumentToolApproval(ctx_, "p1", " " + record.id + " ");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // PostgreSQL keeps microseconds.
  const int64_t drift = domain::TimeFromString(record.created_at).UnixNano() -
                        domain::TimeFromString((*got)->created_at).UnixNano();
  EXPECT_TRUE(drift >= 0 && drift < 1000) << record.created_at << " " << (*got)->created_at;
  auto missing = approvals_->GetDocumentToolApproval(ctx_, "p1", "nope");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(ApprovalServiceTest, ApprovingADeletionTwiceDeletesOnce) {
  AddDocument("d1");
  AddDocument("d2");
  DocumentToolApprovalRecord record = Request("delete_document", "d1", 1);

  auto first = Decide(record.id, "approved");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->status, "approved");
  ASSERT_TRUE(first->decision_payload.has_value());
  EXPECT_EQ(first->decision_payload->get().dump(), R"({"deletedIds":["d1"]})");
  EXPECT_FALSE(first->decided_at.empty());
  auto gone = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());

  auto second = Decide(record.id, "rejected");
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(json::MarshalChecked(*second).value(), json::MarshalChecked(*first).value());
  EXPECT_EQ(executions_, 1);
  auto pending = approvals_->ListPendingDocumentToolApprovals(ctx_, "p1");
  PLUVO_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_P(ApprovalServiceTest, DeletionOutcomesEndApprovedOrFailed) {
  AddDocument("d1");
  auto payload =
      std::optional<DocumentToolApprovalDecisionPayload>(DocumentToolApprovalDecisionPayload{
          .config = documents::DocumentToolApprovalConfig{.prompt = "keep notes"}});

  DocumentToolApprovalRecord vanished = Request("delete_document", "ghost", 1);
  auto approved =
      approvals_->DecideDocumentToolApproval(ctx_, "p1", vanished.id, "approved", payload);
  PLUVO_ASSERT_OK(approved);
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->decision_payload->get().dump(),
            R"({"alreadyDeleted":true,"config":{"prompt":"keep notes"}})");

  DocumentToolApprovalRecord stale = Request("delete_document", "d1", 7);
  auto failed = Decide(stale.id, "approved");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), StartsWith("执行审批失败："));
  EXPECT_THAT(failed.error().Message(), HasSubstr("expected version 7, current 1"));
  EXPECT_TRUE(IsApprovalRefusal(failed.error()));
  auto row = approvals_->GetDocumentToolApproval(ctx_, "p1", stale.id);
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ((*row)->status, "failed");
  auto doc = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(doc);
  EXPECT_TRUE(doc->has_value()) << "a stale version deletes nothing";

  auto retried = Decide(stale.id, "approved");
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().Message(),
            "审批执行失败或结果尚未确认，请在 Pluvo 检查文档；不会重复执行");
  EXPECT_EQ(executions_, 2);
}

TEST_P(ApprovalServiceTest, DecisionRefusalsAndRecordsWithoutAnEffect) {
  DocumentToolApprovalRecord edit = Request("rename_document", "d1");
  auto capital = Decide(edit.id, "Approved");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().Message(), R"(unsupported approval decision "Approved")");
  EXPECT_TRUE(IsApprovalRefusal(capital.error()));

  auto missing = Decide("nope", "approved");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));
  EXPECT_FALSE(IsApprovalRefusal(missing.error()));

  auto approved = Decide(" " + edit.id + " ", " approved ");
  PLUVO_ASSERT_OK(approved);
  EXPECT_EQ(approved->status, "approved");
  EXPECT_FALSE(approved->decision_payload.has_value());
  DocumentToolApprovalRecord no_document = Request("delete_document", "");
  auto rejected = Decide(no_document.id, "rejected");
  PLUVO_ASSERT_OK(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(executions_, 0);

  auto without_executor = NewService(
      std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
  DocumentToolApprovalRecord deletion = Request("delete_document", "d1", 1);
  auto refused =
      without_executor->DecideDocumentToolApproval(ctx_, "p1", deletion.id, "approved", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "审批执行器未配置");
  auto still = approvals_->GetDocumentToolApproval(ctx_, "p1", deletion.id);
  PLUVO_ASSERT_OK(still);
  EXPECT_EQ((*still)->status, "pending");
}

TEST_P(ApprovalServiceTest, ApprovalsOfARunAreDecidedOnlyThroughItsLiveRun) {
  auto created = approvals_->CreateDocumentToolApproval(
      ctx_, "p1", {.session_id = "s1", .run_id = "r1", .name = "rename_document"});
  PLUVO_ASSERT_OK(created);
  auto unguarded = Decide(created->id, "approved");
  ASSERT_FALSE(unguarded.ok());
  EXPECT_EQ(unguarded.error().Message(), "审批所属任务不可用");

  auto ended = std::make_shared<FixedRunGuard>("completed", true);
  approvals_->SetRunDecisionGuard(ended);
  auto late = Decide(created->id, "approved");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "审批所属任务已结束");

  approvals_->SetRunDecisionGuard(std::make_shared<FixedRunGuard>("", false));
  EXPECT_EQ(Decide(created->id, "approved").error().Message(), "审批所属任务已结束");

  auto live = std::make_shared<FixedRunGuard>("running", true);
  approvals_->SetRunDecisionGuard(live);
  auto decided = Decide(created->id, "rejected");
  PLUVO_ASSERT_OK(decided);
  EXPECT_EQ(decided->status, "rejected");
  EXPECT_EQ(live->calls, 1);
  EXPECT_EQ(ended->calls, 1);
}

TEST_P(ApprovalServiceTest, WaitingReturnsOnceTheUserDecided) {
  DocumentToolApprovalRecord record = Request("rename_document", "d1");
  std::thread decider([&] {
    // The waiter polls every few milliseconds; deciding at any point ends its wait.
    auto decided = approvals_->DecideDocumentToolApproval(ctx_, "p1", record.id, "rejected", {});
    EXPECT_TRUE(decided.ok());
  });
  auto waited =
      approvals_->WaitForDocumentToolApproval(ctx_, "p1", record.id, std::chrono::milliseconds(5));
  decider.join();
  PLUVO_ASSERT_OK(waited);
  EXPECT_EQ(waited->status, "rejected");

  auto missing =
      approvals_->WaitForDocumentToolApproval(ctx_, "p1", "nope", std::chrono::milliseconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));

  DocumentToolApprovalRecord open = Request("rename_document", "d1");
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(30));
  auto timed_out = approvals_->WaitForDocumentToolApproval(short_ctx, "p1", open.id,
                                                           std::chrono::milliseconds(5));
  cancel();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
}

TEST_P(ApprovalServiceTest, TheDeletingToolWaitsForTheDecision) {
  AddDocument("d1");
  service_->SetApprovalGate(approvals_);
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
  EXPECT_FALSE(deleted->already_deleted);
}

INSTANTIATE_TEST_SUITE_P(Engines, ApprovalServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::approvals
