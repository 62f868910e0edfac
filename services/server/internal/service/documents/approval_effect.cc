/*
 * Carries out an approved deletion and, separately, lets a caller wait for one. The two functions
 * meet in the approval record's decision payload: ApplyApprovalEffect answers an object keyed
 * deletedIds or alreadyDeleted, and DeleteWorkspaceDocumentAfterApproval decodes those keys into
 * ApprovedDocumentDeleteResult. The waiting function makes no delete call itself; it creates the
 * approval, waits, and then reads the outcome.
 */
#include "services/server/internal/service/documents/approval_effect.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::service::documents {

Result<json::Value> ApplyApprovalEffect(const Service& documents, const Context& ctx,
                                        const DocumentToolApprovalRecord& record) {
  Result<documentrecords::DeleteWorkspaceDocumentResponse> deleted =
      documents.DeleteWorkspaceDocumentWithExpectedVersion(
          ctx, record.project_id, record.document_id, record.request.expected_version);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (!deleted.ok()) {
    // A missing record counts as success, so applying the effect again once the document is gone
    // does not fail.
    if (!repository::IsRecordNotFound(deleted.error())) return deleted.error();
    result["alreadyDeleted"] = true;
    return json::Value(std::move(result));
  }
  result["deletedIds"] = deleted->deleted_ids;
  return json::Value(std::move(result));
}

Result<ApprovedDocumentDeleteResult> DeleteWorkspaceDocumentAfterApproval(
    const Service& documents, const Context& ctx, std::string_view project_id,
    int64_t expected_version, std::chrono::milliseconds poll_interval,
    DocumentToolApprovalRequest request) {
  // The argument replaces any version already in the request, because ApplyApprovalEffect later
  // deletes at record.request.expected_version: an argument of 3 wins over a request holding 7.
  request.expected_version = expected_version;
  PLUVO_ASSIGN_OR_RETURN(DocumentToolApprovalRecord created,
                         documents.CreateDocumentToolApproval(ctx, project_id, request));
  Result<DocumentToolApprovalRecord> decided =
      documents.WaitForDocumentToolApproval(ctx, project_id, created.id, poll_interval);
  if (!decided.ok()) return Errorf("删除确认等待失败：%w", decided.error());
  if (decided->status == repository::documents::kApprovalApproved) {
    ApprovedDocumentDeleteResult result;
    // Approval without a payload still succeeds, with no ids and already_deleted false.
    if (!decided->decision_payload) return result;
    Result<std::string> payload = json::MarshalChecked(*decided->decision_payload);
    if (!payload.ok()) return payload.error();
    // Unknown keys are allowed so that a payload which also holds something like "config" still
    // decodes.
    const json::DecodeOptions payload_keys{.allow_unknown_fields = true};
    if (Error err = json::Unmarshal(*payload, &result, payload_keys)) return err;
    return result;
  }
  if (decided->status == repository::documents::kApprovalRejected) {
    return Error("用户已拒绝删除文档");
  }
  // Any status besides approved and rejected ends here, so an unconfirmed outcome is never
  // reported as a deletion.
  return Error("文档审批执行失败或结果未确认，请在 Pluvo 检查文档");
}

}  // namespace pluvo::service::documents
