// ApprovalGate: what the document service asks of the document-tool approvals before an
// agent's document change is applied: to record an approval request and to wait for the
// user's decision. The workspace state service hands the approval service in as the gate.
//
//   auto approvals = approvals::NewService(repos.approvals, init_error);
//   auto docs = documents::NewService(dir, document_repos, approvals, init_error);
//   auto record = docs->CreateDocumentToolApproval(ctx, project_id, request);
//
// The base operations refuse with ErrApprovalStoreNotConfigured, the same answer as a
// service without a gate; the approval service overrides both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::service::documents {

inline const Error ErrApprovalStoreNotConfigured =
    Sentinel("document tool approval store is not configured", ErrorKind::kUnavailable);

// What a document tool asks the user to confirm.
struct DocumentToolApprovalRequest {
  std::string session_id;
  std::string run_id;
  int64_t expected_version = 0;
  std::string id;
  std::string name;
  std::string document_id;
  std::string title;
  std::string summary;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &DocumentToolApprovalRequest::session_id, json::kOmitEmpty),
      json::Field("runId", &DocumentToolApprovalRequest::run_id, json::kOmitEmpty),
      json::Field("expectedVersion", &DocumentToolApprovalRequest::expected_version,
                  json::kOmitEmpty),
      json::Field("id", &DocumentToolApprovalRequest::id, json::kOmitEmpty),
      json::Field("name", &DocumentToolApprovalRequest::name),
      json::Field("documentId", &DocumentToolApprovalRequest::document_id, json::kOmitEmpty),
      json::Field("title", &DocumentToolApprovalRequest::title, json::kOmitEmpty),
      json::Field("summary", &DocumentToolApprovalRequest::summary, json::kOmitEmpty));
};

// One approval as clients see it.
struct DocumentToolApprovalRecord {
  std::string id;
  std::string project_id;
  std::string tool_name;
  std::string document_id;
  std::string title;
  std::string summary;
  std::string status;
  DocumentToolApprovalRequest request;
  std::optional<json::Value> decision_payload;
  std::string created_at;
  std::string decided_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentToolApprovalRecord::id),
      json::Field("projectId", &DocumentToolApprovalRecord::project_id, json::kOmitEmpty),
      json::Field("toolName", &DocumentToolApprovalRecord::tool_name),
      json::Field("documentId", &DocumentToolApprovalRecord::document_id, json::kOmitEmpty),
      json::Field("title", &DocumentToolApprovalRecord::title, json::kOmitEmpty),
      json::Field("summary", &DocumentToolApprovalRecord::summary, json::kOmitEmpty),
      json::Field("status", &DocumentToolApprovalRecord::status),
      json::Field("request", &DocumentToolApprovalRecord::request),
      json::Field("decisionPayload", &DocumentToolApprovalRecord::decision_payload,
                  json::kOmitEmpty),
      json::Field("createdAt", &DocumentToolApprovalRecord::created_at),
      json::Field("decidedAt", &DocumentToolApprovalRecord::decided_at, json::kOmitEmpty));
};

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;

  [[nodiscard]] virtual Result<DocumentToolApprovalRecord> CreateDocumentToolApproval(
      const Context& ctx, std::string_view project_id, const DocumentToolApprovalRequest& request) {
    (void)ctx, (void)project_id, (void)request;
    return ErrApprovalStoreNotConfigured;
  }
  // Polls every poll_interval until the approval is decided or ctx ends.
  [[nodiscard]] virtual Result<DocumentToolApprovalRecord> WaitForDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::chrono::milliseconds poll_interval) {
    (void)ctx, (void)project_id, (void)approval_id, (void)poll_interval;
    return ErrApprovalStoreNotConfigured;
  }
};

}  // namespace pluvo::service::documents
