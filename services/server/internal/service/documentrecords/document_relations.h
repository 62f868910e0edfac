// The lineage records clients see: document relations on the wire, their list answer and
// query, the derived-document request and answer, and the relation errors the endpoints
// answer with 400 and 409.
//
//   documentrecords::DocumentRelationsResponse listed =
//       docs->ListDocumentRelations(ctx, id, {}).value();
//   if (documentrecords::IsDocumentRelationValidationError(err)) { /* 400 */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "services/server/internal/repository/documents/relation_repository.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::documentrecords {

// Ties a target document to a source document, or to one section of it. A record built without
// values still writes the keys that have no kOmitEmpty flag, as "" or 0, and leaves the flagged
// ones out.
struct DocumentRelationRecord {
  std::string id;
  std::string project_id;
  std::string source_document_id;
  // Empty when no section is named; the key then drops out of the JSON.
  std::string source_section_id;
  // At 0 the key sourceDocumentVersion is dropped, so a client cannot tell a 0 from a version that
  // was not recorded. targetInitialVersion has no such flag and shows its 0.
  int64_t source_document_version = 0;
  std::string source_content_hash;
  std::string target_document_id;
  int64_t target_initial_version = 0;
  std::string relation_type;
  std::string usage;
  std::string created_by;
  std::string session_id;
  std::string run_id;
  std::string instruction;
  // JSON carried as text: being a std::string, it goes out as a quoted and escaped string, not as
  // a nested object, so a client has to parse it a second time.
  std::string source_snapshot_json;
  std::string created_at;
  std::string updated_at;
  // Binds each wire key to its member through a member pointer. The initializer of a static member
  // sees only the names declared above it, so the tuple has to stay below the fields. A field
  // added without an entry here still compiles but does not reach the JSON.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentRelationRecord::id),
      json::Field("projectId", &DocumentRelationRecord::project_id),
      json::Field("sourceDocumentId", &DocumentRelationRecord::source_document_id),
      json::Field("sourceSectionId", &DocumentRelationRecord::source_section_id, json::kOmitEmpty),
      json::Field("sourceDocumentVersion", &DocumentRelationRecord::source_document_version,
                  json::kOmitEmpty),
      json::Field("sourceContentHash", &DocumentRelationRecord::source_content_hash,
                  json::kOmitEmpty),
      json::Field("targetDocumentId", &DocumentRelationRecord::target_document_id),
      json::Field("targetInitialVersion", &DocumentRelationRecord::target_initial_version),
      json::Field("relationType", &DocumentRelationRecord::relation_type),
      json::Field("usage", &DocumentRelationRecord::usage, json::kOmitEmpty),
      json::Field("createdBy", &DocumentRelationRecord::created_by, json::kOmitEmpty),
      json::Field("sessionId", &DocumentRelationRecord::session_id, json::kOmitEmpty),
      json::Field("runId", &DocumentRelationRecord::run_id, json::kOmitEmpty),
      json::Field("instruction", &DocumentRelationRecord::instruction, json::kOmitEmpty),
      json::Field("sourceSnapshotJson", &DocumentRelationRecord::source_snapshot_json,
                  json::kOmitEmpty),
      json::Field("createdAt", &DocumentRelationRecord::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &DocumentRelationRecord::updated_at, json::kOmitEmpty));
};

// Neither key carries kOmitEmpty, so a project without relations still answers with its projectId
// and an empty relations array.
struct DocumentRelationsResponse {
  std::string project_id;
  std::vector<DocumentRelationRecord> relations;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &DocumentRelationsResponse::project_id),
                      json::Field("relations", &DocumentRelationsResponse::relations));
};

using DocumentRelationQuery = repository::documents::DocumentRelationFilter;

// Describes the new document and names its sources in one request. title and derivedFrom are the
// two keys written even when empty. The creator, session, run and instruction have members of the
// same names in DocumentRelationRecord.
struct CreateDerivedWorkspaceDocumentRequest {
  std::string title;
  std::string content;
  std::string category;
  // Optional, so a parent that was not sent stays apart from an empty string; category, a plain
  // string, cannot make that difference.
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  // Optional because 0 is a usable position and must not read as "not given".
  std::optional<int64_t> sort_order;
  std::vector<std::string> tags;
  std::optional<WorkspaceDocumentArtifact> artifact;
  std::vector<WorkspaceDocumentDerivedFrom> derived_from;
  std::string created_by;
  std::string session_id;
  std::string run_id;
  std::string instruction;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &CreateDerivedWorkspaceDocumentRequest::title),
      json::Field("content", &CreateDerivedWorkspaceDocumentRequest::content, json::kOmitEmpty),
      json::Field("category", &CreateDerivedWorkspaceDocumentRequest::category, json::kOmitEmpty),
      json::Field("parentId", &CreateDerivedWorkspaceDocumentRequest::parent_id, json::kOmitEmpty),
      json::Field("folderId", &CreateDerivedWorkspaceDocumentRequest::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &CreateDerivedWorkspaceDocumentRequest::sort_order,
                  json::kOmitEmpty),
      json::Field("tags", &CreateDerivedWorkspaceDocumentRequest::tags, json::kOmitEmpty),
      json::Field("artifact", &CreateDerivedWorkspaceDocumentRequest::artifact, json::kOmitEmpty),
      json::Field("derivedFrom", &CreateDerivedWorkspaceDocumentRequest::derived_from),
      json::Field("createdBy", &CreateDerivedWorkspaceDocumentRequest::created_by,
                  json::kOmitEmpty),
      json::Field("sessionId", &CreateDerivedWorkspaceDocumentRequest::session_id,
                  json::kOmitEmpty),
      json::Field("runId", &CreateDerivedWorkspaceDocumentRequest::run_id, json::kOmitEmpty),
      json::Field("instruction", &CreateDerivedWorkspaceDocumentRequest::instruction,
                  json::kOmitEmpty));
};

// Has the document and state of WorkspaceDocumentMutationResponse and adds the relations, in the
// same record form as the list answer, so a client can read both with one parser.
struct CreateDerivedWorkspaceDocumentResponse {
  WorkspaceDocument document;
  WorkspaceDocumentsResponse state;
  std::vector<DocumentRelationRecord> relations;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("document", &CreateDerivedWorkspaceDocumentResponse::document),
                      json::Field("state", &CreateDerivedWorkspaceDocumentResponse::state),
                      json::Field("relations", &CreateDerivedWorkspaceDocumentResponse::relations));
};

// Invalid relation input; the text is the message.
struct DocumentRelationValidationError {
  std::string message;
};
[[nodiscard]] Error NewDocumentRelationValidationError(std::string message);
// Tells this error from others by its kind, so callers need not compare message text.
[[nodiscard]] bool IsDocumentRelationValidationError(const Error& err);

// The source of a derivation changed since the caller read it.
struct DocumentRelationConflictError {
  std::string document_id;
  // Decides the form of the message: document d1 with section s2 gives "document source d1/s2
  // changed", and with an empty section "document source d1 changed".
  std::string section_id;
  // The hash the caller expected; the message sets it beside current to show both sides of the
  // mismatch.
  std::string expected;
  std::string current;
};
// "document source <id>[/<section>] changed (expected hash <e>, current <c>); re-read
// before retrying".
[[nodiscard]] Error NewDocumentRelationConflictError(DocumentRelationConflictError conflict);
// Kept apart from the validation check because the remedy differs: a conflict calls for a fresh
// read of the source, invalid input for a changed request.
[[nodiscard]] bool IsDocumentRelationConflict(const Error& err);

}  // namespace pluvo::service::documentrecords
