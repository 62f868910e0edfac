// What callers send to the document writes and what a deletion answers. Members that are
// never read from JSON are set by the server's own callers (import, generation, the block
// tools).
//
//   documentrecords::UpdateWorkspaceDocumentRequest req;
//   req.content = next_text;
//   req.expected_version = doc.version;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/markdownblocks/block_identities.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::documentrecords {

struct CreateWorkspaceDocumentRequest {
  std::string id;
  std::string title;
  std::string content;
  std::string category;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  std::optional<int64_t> sort_order;
  std::vector<std::string> tags;
  std::vector<DocumentComment> comments;
  std::optional<DocumentWorkbenchDraft> workbench_draft;
  // Not read from JSON.
  std::optional<WorkspaceDocumentArtifact> artifact;
  std::vector<WorkspaceDocumentDerivedFrom> derived_from;
  bool replace_same_slot = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CreateWorkspaceDocumentRequest::id, json::kOmitEmpty),
      json::Field("title", &CreateWorkspaceDocumentRequest::title),
      json::Field("content", &CreateWorkspaceDocumentRequest::content, json::kOmitEmpty),
      json::Field("category", &CreateWorkspaceDocumentRequest::category, json::kOmitEmpty),
      json::Field("parentId", &CreateWorkspaceDocumentRequest::parent_id, json::kOmitEmpty),
      json::Field("folderId", &CreateWorkspaceDocumentRequest::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &CreateWorkspaceDocumentRequest::sort_order, json::kOmitEmpty),
      json::Field("tags", &CreateWorkspaceDocumentRequest::tags),
      json::Field("comments", &CreateWorkspaceDocumentRequest::comments),
      json::Field("workbenchDraft", &CreateWorkspaceDocumentRequest::workbench_draft,
                  json::kOmitEmpty));
};

// Every member is optional; an absent one leaves the stored value as it is.
struct UpdateWorkspaceDocumentRequest {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> category;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  std::optional<int64_t> sort_order;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> is_dirty;
  std::optional<std::vector<DocumentComment>> comments;
  std::optional<DocumentWorkbenchDraft> workbench_draft;
  std::optional<WorkspaceDocumentArtifact> artifact;
  std::optional<int64_t> expected_version;
  // Not read from JSON: the one block the block tools changed, which keeps the other
  // blocks' ids, and whether the edit starts a new history step.
  std::optional<markdownblocks::DocumentBlockEdit> block_edit;
  bool history_boundary = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &UpdateWorkspaceDocumentRequest::title, json::kOmitEmpty),
      json::Field("content", &UpdateWorkspaceDocumentRequest::content, json::kOmitEmpty),
      json::Field("category", &UpdateWorkspaceDocumentRequest::category, json::kOmitEmpty),
      json::Field("parentId", &UpdateWorkspaceDocumentRequest::parent_id, json::kOmitEmpty),
      json::Field("folderId", &UpdateWorkspaceDocumentRequest::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &UpdateWorkspaceDocumentRequest::sort_order, json::kOmitEmpty),
      json::Field("tags", &UpdateWorkspaceDocumentRequest::tags, json::kOmitEmpty),
      json::Field("isDirty", &UpdateWorkspaceDocumentRequest::is_dirty, json::kOmitEmpty),
      json::Field("comments", &UpdateWorkspaceDocumentRequest::comments, json::kOmitEmpty),
      json::Field("workbenchDraft", &UpdateWorkspaceDocumentRequest::workbench_draft,
                  json::kOmitEmpty),
      json::Field("artifact", &UpdateWorkspaceDocumentRequest::artifact, json::kOmitEmpty),
      json::Field("expectedVersion", &UpdateWorkspaceDocumentRequest::expected_version,
                  json::kOmitEmpty));
};

// What a create, update or mention edit answers: the document as stored and the project's
// documents as loaded right after the write.
struct WorkspaceDocumentMutationResponse {
  WorkspaceDocument document;
  WorkspaceDocumentsResponse state;
  // Not answered: what the write replaced in the service's memory, when this answer holds
  // the last of it, so that a caller may free it after sending the answer.
  std::shared_ptr<const void> replaced;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("document", &WorkspaceDocumentMutationResponse::document),
                      json::Field("state", &WorkspaceDocumentMutationResponse::state));
};

struct DeleteWorkspaceDocumentResponse {
  std::vector<std::string> deleted_ids;
  WorkspaceDocumentsResponse state;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deletedIds", &DeleteWorkspaceDocumentResponse::deleted_ids),
                      json::Field("state", &DeleteWorkspaceDocumentResponse::state));
};

// The resource a section mention points at: a document, or one section of it.
struct WorkspaceSectionMentionReference {
  std::string document_id;
  std::string block_id;
  std::string title;
  std::string category;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &WorkspaceSectionMentionReference::document_id),
      json::Field("blockId", &WorkspaceSectionMentionReference::block_id, json::kOmitEmpty),
      json::Field("title", &WorkspaceSectionMentionReference::title),
      json::Field("category", &WorkspaceSectionMentionReference::category, json::kOmitEmpty));
};

// Ticks (selected) or unticks a reference in one level-two section of a document.
struct WorkspaceDocumentSectionMentionRequest {
  std::string section_id;
  WorkspaceSectionMentionReference reference;
  bool selected = false;
  std::optional<int64_t> expected_version;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sectionId", &WorkspaceDocumentSectionMentionRequest::section_id),
      json::Field("reference", &WorkspaceDocumentSectionMentionRequest::reference),
      json::Field("selected", &WorkspaceDocumentSectionMentionRequest::selected),
      json::Field("expectedVersion", &WorkspaceDocumentSectionMentionRequest::expected_version,
                  json::kOmitEmpty));
};

}  // namespace pluvo::service::documentrecords
