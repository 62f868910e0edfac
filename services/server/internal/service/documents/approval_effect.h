// What an approved document tool request does to the documents: the deletion of
// "delete_document" (the approval service runs ApplyApprovalEffect as its executor, under
// its own lock), and the waiting deletion a deleting tool calls, which asks the user
// through the service's approval gate first.
//
//   approvals->SetExecutor([docs](const Context& ctx, const DocumentToolApprovalRecord& r) {
//     return ApplyApprovalEffect(*docs, ctx, r);
//   });
//   PLUVO_ASSIGN_OR_RETURN(ApprovedDocumentDeleteResult done,
//       DeleteWorkspaceDocumentAfterApproval(*docs, ctx, project, 3, 500ms, request));
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documents/approval_gate.h"
#include "services/server/internal/service/documents/approval_records.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

// Deletes the record's document at the request's expected version: {"deletedIds": [...]}
// on success, {"alreadyDeleted": true} when the document is gone; any other failure (a
// stale version included) is returned.
[[nodiscard]] Result<json::Value> ApplyApprovalEffect(const Service& documents, const Context& ctx,
                                                      const DocumentToolApprovalRecord& record);

// Creates the approval for the request at expected_version, waits for the user's decision
// and answers what the approved deletion did. A rejection fails with "用户已拒绝删除文档".
[[nodiscard]] Result<ApprovedDocumentDeleteResult> DeleteWorkspaceDocumentAfterApproval(
    const Service& documents, const Context& ctx, std::string_view project_id,
    int64_t expected_version, std::chrono::milliseconds poll_interval,
    DocumentToolApprovalRequest request);

}  // namespace pluvo::service::documents
