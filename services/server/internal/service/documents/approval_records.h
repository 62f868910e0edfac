// The conversions between document tool approvals as clients see them and their stored
// rows: the record of a row, the row and record of a new request, and the checked values
// of a decision. The approval service sequences them; they take no lock and touch no store.
//
//   PLUVO_ASSIGN_OR_RETURN(PreparedDocumentToolApproval fresh,
//                          PrepareDocumentToolApprovalModel(project, id, "", request));
//   PLUVO_ASSIGN_OR_RETURN(DocumentToolApprovalRecord shown,
//                          DocumentToolApprovalRecordFromModel(row));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/documents/approval_repository.h"
#include "services/server/internal/service/documents/approval_gate.h"

namespace pluvo::service::documents {

inline constexpr std::string_view kDeleteDocumentTool = "delete_document";

// What the user may set while approving.
struct DocumentToolApprovalConfig {
  std::string prompt;
  bool save_source_material = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("prompt", &DocumentToolApprovalConfig::prompt, json::kOmitEmpty),
      json::Field("saveSourceMaterial", &DocumentToolApprovalConfig::save_source_material,
                  json::kOmitEmpty));
};

struct DocumentToolApprovalDecisionPayload {
  std::optional<DocumentToolApprovalConfig> config;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("config", &DocumentToolApprovalDecisionPayload::config, json::kOmitEmpty));
};

// The body of a decision; the route's project id is used, not the body's.
struct DocumentToolApprovalDecisionRequest {
  std::string project_id;
  std::string decision;
  std::optional<DocumentToolApprovalDecisionPayload> payload;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &DocumentToolApprovalDecisionRequest::project_id, json::kOmitEmpty),
      json::Field("decision", &DocumentToolApprovalDecisionRequest::decision),
      json::Field("payload", &DocumentToolApprovalDecisionRequest::payload, json::kOmitEmpty));
};

// The outcome of an approved deletion, as its decision payload holds it.
struct ApprovedDocumentDeleteResult {
  std::vector<std::string> deleted_ids;
  bool already_deleted = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("deletedIds", &ApprovedDocumentDeleteResult::deleted_ids, json::kOmitEmpty),
      json::Field("alreadyDeleted", &ApprovedDocumentDeleteResult::already_deleted,
                  json::kOmitEmpty));
};

struct PreparedDocumentToolApproval {
  DocumentToolApprovalRecord record;
  repository::documents::DocumentToolApprovalModel row;
};

struct PreparedDocumentToolApprovalDecision {
  std::string project_id;    // cleaned
  std::string approval_id;   // trimmed
  std::string decision;      // "approved" or "rejected"
  std::string decided_at;    // RFC 3339 text
  std::string payload_json;  // "" without a payload
};

// The record of a stored row; a request or payload that does not decode fails it.
[[nodiscard]] Result<DocumentToolApprovalRecord> DocumentToolApprovalRecordFromModel(
    const repository::documents::DocumentToolApprovalModel& row);

// A "pending" record and its row; the request is kept exactly as given. An empty
// created_at takes the current time; an empty approval id fails.
[[nodiscard]] Result<PreparedDocumentToolApproval> PrepareDocumentToolApprovalModel(
    std::string_view project_id, std::string_view approval_id, std::string_view created_at,
    const DocumentToolApprovalRequest& request);

// The decision must be exactly "approved" or "rejected"; an empty decided_at takes the
// current time.
[[nodiscard]] Result<PreparedDocumentToolApprovalDecision> PrepareDocumentToolApprovalDecision(
    std::string_view project_id, std::string_view approval_id, std::string_view decision,
    const std::optional<DocumentToolApprovalDecisionPayload>& payload, std::string_view decided_at);

}  // namespace pluvo::service::documents
