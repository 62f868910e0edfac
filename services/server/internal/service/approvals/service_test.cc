// The approval lifecycle over the real document service, on a SQLite file and on the
// PostgreSQL test server: creation checks, listing, decisions with the deletion they run at
// most once.
#include "services/server/internal/service/approvals/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/approvals/approval_test_support.h"

namespace pluvo::service::approvals {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using testing::FixedRunGuard;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The scenarios share approvals_ (the service under test), service_ (the documents it deletes
// from) and the counter executions_, which tells whether a decision really ran the deletion.
class ApprovalServiceTest : public testing::ApprovalServiceFixture {};

// Ownership is all or nothing: a session without a run, or a run without a session, is refused.
// With both present, a deletion of d1 that names no expected version is refused too, while version
// 2 passes even without a document id. The last case names no session or run and is accepted, so
// the version rule binds deletions of a run.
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

  // The padded arguments show what is cleaned: the record's own tool_name, document_id and title
  // lose their surrounding blanks, while the nested request keeps the title with its blanks.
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
  // Two of the five cases above were accepted and stay pending, so this record is the third.
  // Listing is oldest first, which puts it at the back; accepting or refusing another case changes
  // this count.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().id, record.id);
  EXPECT_EQ(json::Marshal(listed->back().request), json::Marshal(record.request));
  auto got = approvals_->GetDocumentToolApproval(ctx_, "p1", " " + record.id + " ");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // PostgreSQL keeps microseconds.
  const int64_t drift = domain::TimeFromString(record.created_at).UnixNano() -
                        domain::TimeFromString((*got)->created_at).UnixNano();
  // The created record still carries nanoseconds, and a stored copy may be cut to microseconds. A
  // time ending in .123456789 reads back as .123456, a drift of 789; a negative drift would mean
  // the stored time was rounded up.
  EXPECT_TRUE(drift >= 0 && drift < 1000) << record.created_at << " " << (*got)->created_at;
  // An unknown id is a successful read with an empty optional here, whereas deciding an unknown id
  // is an error.
  auto missing = approvals_->GetDocumentToolApproval(ctx_, "p1", "nope");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(ApprovalServiceTest, ApprovingADeletionTwiceDeletesOnce) {
  AddDocument("d1");
  AddDocument("d2");
  // The expected version 1 matches a freshly added document, so the deletion goes through; a
  // different number would end in the failure the next test provokes.
  DocumentToolApprovalRecord record = Request("delete_document", "d1", 1);

  auto first = Decide(record.id, "approved");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->status, "approved");
  ASSERT_TRUE(first->decision_payload.has_value());
  // The payload consists of the executor's result alone, and d2 is not in it: the deletion touches
  // just the document the approval names.
  EXPECT_EQ(first->decision_payload->get().dump(), R"({"deletedIds":["d1"]})");
  EXPECT_FALSE(first->decided_at.empty());
  auto gone = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());

  // The second decision is deliberately the opposite one. A decided approval answers with its
  // stored record, so the status stays "approved", the serialised records are identical and the
  // executor is not run again.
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

  // No document "ghost" was added. Deleting something already absent counts as success, and the
  // executor's alreadyDeleted key joins the caller's config in the stored payload instead of
  // replacing it.
  DocumentToolApprovalRecord vanished = Request("delete_document", "ghost", 1);
  auto approved =
      approvals_->DecideDocumentToolApproval(ctx_, "p1", vanished.id, "approved", payload);
  PLUVO_ASSERT_OK(approved);
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->decision_payload->get().dump(),
            R"({"alreadyDeleted":true,"config":{"prompt":"keep notes"}})");

  // The approval expects version 7 while d1 is at version 1, so the executor fails after the row
  // was claimed. The row therefore ends as "failed" rather than returning to "pending".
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

  // A failed approval is final: approving it again is refused before the executor is reached,
  // since the effect may have partly happened.
  auto retried = Decide(stale.id, "approved");
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().Message(),
            "审批执行失败或结果尚未确认，请在 Pluvo 检查文档；不会重复执行");
  // One run for "ghost" and one for the stale version; the retry adds none.
  EXPECT_EQ(executions_, 2);
}

TEST_P(ApprovalServiceTest, DecisionRefusalsAndRecordsWithoutAnEffect) {
  // A rename has no effect to run, so its approval needs neither an executor call nor an existing
  // document d1.
  DocumentToolApprovalRecord edit = Request("rename_document", "d1");
  auto capital = Decide(edit.id, "Approved");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().Message(), R"(unsupported approval decision "Approved")");
  EXPECT_TRUE(IsApprovalRefusal(capital.error()));

  // The storage error comes through without the refusal sentinel, which lets a caller tell a
  // missing approval from a refused decision.
  auto missing = Decide("nope", "approved");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));
  EXPECT_FALSE(IsApprovalRefusal(missing.error()));

  // Blanks around the id and the decision are tolerated, but letter case is not, as "Approved"
  // showed above. The earlier refusal left the row pending, so it can still be decided here.
  auto approved = Decide(" " + edit.id + " ", " approved ");
  PLUVO_ASSERT_OK(approved);
  EXPECT_EQ(approved->status, "approved");
  EXPECT_FALSE(approved->decision_payload.has_value());
  DocumentToolApprovalRecord no_document = Request("delete_document", "");
  auto rejected = Decide(no_document.id, "rejected");
  PLUVO_ASSERT_OK(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(executions_, 0);

  // A second service over the same database sees the rows that approvals_ creates but has no
  // executor installed.
  auto without_executor = NewService(
      std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
  DocumentToolApprovalRecord deletion = Request("delete_document", "d1", 1);
  auto refused =
      without_executor->DecideDocumentToolApproval(ctx_, "p1", deletion.id, "approved", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "审批执行器未配置");
  auto still = approvals_->GetDocumentToolApproval(ctx_, "p1", deletion.id);
  PLUVO_ASSERT_OK(still);
  // The missing executor is noticed before the row is claimed, so the approval stays pending and
  // can still be decided once an executor is there.
  EXPECT_EQ((*still)->status, "pending");
}

// An approval that carries a run id needs a guard to vouch for that run. Without one, or with a
// run that has ended, the decision is refused and the row stays pending, which is why the same
// approval serves all four attempts.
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

  // A guard built with false and an empty status gives the same refusal as a completed run.
  approvals_->SetRunDecisionGuard(std::make_shared<FixedRunGuard>("", false));
  EXPECT_EQ(Decide(created->id, "approved").error().Message(), "审批所属任务已结束");

  auto live = std::make_shared<FixedRunGuard>("running", true);
  approvals_->SetRunDecisionGuard(live);
  auto decided = Decide(created->id, "rejected");
  PLUVO_ASSERT_OK(decided);
  EXPECT_EQ(decided->status, "rejected");
  // The guard is consulted once per decision, for a rejection as well as an approval. The replaced
  // guard keeps its single call, so SetRunDecisionGuard swaps guards rather than adding one.
  EXPECT_EQ(live->calls, 1);
  EXPECT_EQ(ended->calls, 1);
}

// Runs each TEST_P of this suite once per entry of kEngines. Without it GoogleTest would have no
// parameters to run them with and would report the suite as uninstantiated.
INSTANTIATE_TEST_SUITE_P(Engines, ApprovalServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::approvals
