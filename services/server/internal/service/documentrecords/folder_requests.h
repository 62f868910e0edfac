// What the folder operations take and answer. An optional member is absent when its key
// is missing or null; an explicit empty parentId is present and means the root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::documentrecords {

// name is the one key written even when empty; an empty id is left out.
struct CreateDocumentFolderRequest {
  std::string id;
  std::string name;
  // {"name":"A"} leaves this without a value, while {"name":"A","parentId":""} gives it the value
  // "".
  std::optional<std::string> parent_id;
  std::optional<int64_t> sort_order;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CreateDocumentFolderRequest::id, json::kOmitEmpty),
      json::Field("name", &CreateDocumentFolderRequest::name),
      json::Field("parentId", &CreateDocumentFolderRequest::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &CreateDocumentFolderRequest::sort_order, json::kOmitEmpty));
};

// Here name is optional too, so an update that only moves or reorders a folder need not send it.
struct UpdateDocumentFolderRequest {
  std::optional<std::string> name;
  // Test has_value() before looking at the text: reading an absent parent as "" would turn a plain
  // rename into a move to the root.
  std::optional<std::string> parent_id;
  std::optional<int64_t> sort_order;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &UpdateDocumentFolderRequest::name, json::kOmitEmpty),
      json::Field("parentId", &UpdateDocumentFolderRequest::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &UpdateDocumentFolderRequest::sort_order, json::kOmitEmpty));
};

// workspaceDir and folders are written even when empty; projectId is dropped.
struct DocumentFoldersResponse {
  std::string workspace_dir;
  std::string project_id;
  std::vector<DocumentFolder> folders;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("workspaceDir", &DocumentFoldersResponse::workspace_dir),
      json::Field("projectId", &DocumentFoldersResponse::project_id, json::kOmitEmpty),
      json::Field("folders", &DocumentFoldersResponse::folders));
};

// Returns the changed folder beside the project's documents state, so a client can refresh both
// from one answer.
struct DocumentFolderMutationResponse {
  DocumentFolder folder;
  WorkspaceDocumentsResponse state;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("folder", &DocumentFolderMutationResponse::folder),
                      json::Field("state", &DocumentFolderMutationResponse::state));
};

// Holds a single id, unlike DeleteWorkspaceDocumentResponse, which lists several.
struct DeleteDocumentFolderResponse {
  std::string deleted_id;
  WorkspaceDocumentsResponse state;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deletedId", &DeleteDocumentFolderResponse::deleted_id),
                      json::Field("state", &DeleteDocumentFolderResponse::state));
};

}  // namespace pluvo::service::documentrecords
