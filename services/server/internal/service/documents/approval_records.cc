/*
 * Converts approvals between client records, stored rows and decisions, with no store access. A
 * new request passes through PrepareDocumentToolApprovalModel, which builds record and row
 * together so both hold the same cleaned values. A decision is checked and encoded by
 * PrepareDocumentToolApprovalDecision, and DocumentToolApprovalRecordFromModel turns a row back
 * into a record. Empty text in a JSON column means "nothing stored" and is skipped on reading,
 * while text that is present must decode.
 */
#include "services/server/internal/service/documents/approval_records.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::service::documents {

using repository::documents::DocumentToolApprovalModel;

Result<DocumentToolApprovalRecord> DocumentToolApprovalRecordFromModel(
    const DocumentToolApprovalModel& row) {
  DocumentToolApprovalRecord record;
  record.id = row.id;
  record.project_id = row.project_id;
  record.tool_name = row.tool_name;
  record.document_id = row.document_id;
  record.title = row.title;
  record.summary = row.summary;
  record.status = row.status;
  record.created_at = domain::StringFromTime(row.created_at);
  // An undecided row leaves decided_at as "", which the record's JSON then omits.
  if (row.decided_at) record.decided_at = domain::StringFromTime(*row.decided_at);
  // Stored rows may come from builds that knew more request keys.
  const json::DecodeOptions stored{.allow_unknown_fields = true};
  if (!row.request_json.empty()) {
    if (Error err = json::Unmarshal(row.request_json, &record.request, stored)) {
      return Errorf("decoding document tool approval request: %w", err);
    }
  }
  if (!row.decision_payload_json.empty()) {
    Result<json::Value> payload = json::Parse(row.decision_payload_json);
    if (!payload.ok()) {
      return Errorf("decoding document tool approval decision payload: %w", payload.error());
    }
    // Valid JSON of another type parses without error, so the type is checked separately: "[1]"
    // fails with "array is not an object".
    if (!payload->get().is_object()) {
      return Errorf("decoding document tool approval decision payload: %s is not an object",
                    payload->get().type_name());
    }
    // A stored "{}" is treated like no payload, so a set decision_payload holds at least one key.
    if (!payload->get().empty()) record.decision_payload = std::move(payload).value();
  }
  return record;
}

Result<PreparedDocumentToolApproval> PrepareDocumentToolApprovalModel(
    std::string_view project_id, std::string_view approval_id, std::string_view created_at,
    const DocumentToolApprovalRequest& request) {
  const std::string project = domain::CleanProjectID(project_id);
  // One text serves both results: the record keeps it as given, and the row stores the time parsed
  // from it.
  const std::string created =
      created_at.empty() ? platform::timestamp::NowRFC3339Nano() : std::string(created_at);
  PreparedDocumentToolApproval out;
  DocumentToolApprovalRecord& record = out.record;
  record.id = strings::TrimSpaceCopy(approval_id);
  record.project_id = project;
  record.tool_name = strings::TrimSpaceCopy(request.name);
  record.document_id = strings::TrimSpaceCopy(request.document_id);
  record.title = strings::TrimSpaceCopy(request.title);
  record.summary = strings::TrimSpaceCopy(request.summary);
  record.status = std::string(repository::documents::kApprovalPending);
  // Trimming applies to the record's own fields and not to the request inside it. For " d1 " the
  // record's document_id is "d1", while request_json keeps the spaces.
  record.request = request;
  record.created_at = created;
  // Tested after trimming, so an id of two spaces fails just as "" does.
  if (record.id.empty()) return Error("approval id is required");
  Result<std::string> request_json = json::MarshalChecked(request);
  if (!request_json.ok()) {
    return Errorf("encoding document tool approval request: %w", request_json.error());
  }
  // decision_payload_json and decided_at are left at their defaults, which marks the row as
  // undecided.
  DocumentToolApprovalModel& row = out.row;
  row.project_id = record.project_id;
  row.id = record.id;
  row.tool_name = record.tool_name;
  row.document_id = record.document_id;
  row.title = record.title;
  row.summary = record.summary;
  row.status = record.status;
  row.request_json = std::move(request_json).value();
  row.created_at = domain::TimeFromString(created);
  return out;
}

Result<PreparedDocumentToolApprovalDecision> PrepareDocumentToolApprovalDecision(
    std::string_view project_id, std::string_view approval_id, std::string_view decision,
    const std::optional<DocumentToolApprovalDecisionPayload>& payload,
    std::string_view decided_at) {
  PreparedDocumentToolApprovalDecision out;
  out.project_id = domain::CleanProjectID(project_id);
  out.approval_id = strings::TrimSpaceCopy(approval_id);
  out.decision = strings::TrimSpaceCopy(decision);
  // The comparison is case-sensitive but follows the trim: " rejected " passes and "Approved" does
  // not.
  if (out.decision != repository::documents::kApprovalApproved &&
      out.decision != repository::documents::kApprovalRejected) {
    // The message quotes the caller's text before trimming, so stray spaces show up in it.
    return Errorf("unsupported approval decision %q", decision);
  }
  out.decided_at =
      decided_at.empty() ? platform::timestamp::NowRFC3339Nano() : std::string(decided_at);
  // Without a payload, payload_json stays "", which a later read of the row takes as no payload.
  if (payload) {
    Result<std::string> encoded = json::MarshalChecked(*payload);
    if (!encoded.ok()) {
      return Errorf("encoding document tool approval decision payload: %w", encoded.error());
    }
    out.payload_json = std::move(encoded).value();
  }
  return out;
}

}  // namespace pluvo::service::documents
