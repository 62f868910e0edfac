// The answers of the document endpoints: a project's whole workspace state, and the same
// without the operation log for document listings.
//
//   documentrecords::WorkspaceDocumentsResponse listing =
//   documentrecords::WorkspaceDocumentsFromState(state);
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/documentrecords/operation_log.h"
#include "services/server/internal/service/documentrecords/shared_documents.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documentrecords {

// One reference asset of a project as clients see it, in the document answers and in the
// media facade's listings alike.
struct ProjectAssetRecord {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string filename;
  std::string mime_type;  // normalised; "image/jpg" given as "image/jpeg"
  int64_t size_bytes = 0;
  std::string storage_status;  // omitted when empty
  std::string url;             // the content route
  std::string parent_id;       // omitted when empty
  std::string folder_id;       // omitted when empty
  int64_t sort_order = 0;
  int64_t width = 0;            // omitted when 0
  int64_t height = 0;           // omitted when 0
  std::string palette_color;    // omitted when empty
  int64_t palette_version = 0;  // omitted when 0
  std::string created_at;
  std::string updated_at;
  std::string download_path;  // omitted when empty
  std::string file_path;      // the same file, for serving; never serialised
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ProjectAssetRecord::id),
      json::Field("projectId", &ProjectAssetRecord::project_id),
      json::Field("kind", &ProjectAssetRecord::kind),
      json::Field("filename", &ProjectAssetRecord::filename),
      json::Field("mimeType", &ProjectAssetRecord::mime_type),
      json::Field("sizeBytes", &ProjectAssetRecord::size_bytes),
      json::Field("storageStatus", &ProjectAssetRecord::storage_status, json::kOmitEmpty),
      json::Field("url", &ProjectAssetRecord::url),
      json::Field("parentId", &ProjectAssetRecord::parent_id, json::kOmitEmpty),
      json::Field("folderId", &ProjectAssetRecord::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &ProjectAssetRecord::sort_order),
      json::Field("width", &ProjectAssetRecord::width, json::kOmitEmpty),
      json::Field("height", &ProjectAssetRecord::height, json::kOmitEmpty),
      json::Field("paletteColor", &ProjectAssetRecord::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &ProjectAssetRecord::palette_version, json::kOmitEmpty),
      json::Field("createdAt", &ProjectAssetRecord::created_at),
      json::Field("updatedAt", &ProjectAssetRecord::updated_at),
      json::Field("downloadPath", &ProjectAssetRecord::download_path, json::kOmitEmpty));
};

struct WorkspaceDocumentsResponse {
  bool document_write_enabled = false;
  std::string workspace_dir;
  std::string project_id;
  SharedDocuments documents;
  std::vector<DocumentFolder> folders;
  std::vector<ProjectAssetRecord> assets;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentWriteEnabled", &WorkspaceDocumentsResponse::document_write_enabled),
      json::Field("workspaceDir", &WorkspaceDocumentsResponse::workspace_dir),
      json::Field("projectId", &WorkspaceDocumentsResponse::project_id, json::kOmitEmpty),
      json::Field("documents", &WorkspaceDocumentsResponse::documents),
      json::Field("folders", &WorkspaceDocumentsResponse::folders, json::kOmitEmpty),
      json::Field("assets", &WorkspaceDocumentsResponse::assets, json::kOmitEmpty));
};

struct WorkspaceStateResponse {
  bool document_write_enabled = false;
  std::string workspace_dir;
  std::string project_id;
  std::vector<WorkspaceDocument> documents;
  std::vector<DocumentFolder> folders;
  std::vector<ProjectAssetRecord> assets;
  std::vector<DocumentOperationLogRecord> operation_log;  // always written
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentWriteEnabled", &WorkspaceStateResponse::document_write_enabled),
      json::Field("workspaceDir", &WorkspaceStateResponse::workspace_dir),
      json::Field("projectId", &WorkspaceStateResponse::project_id, json::kOmitEmpty),
      json::Field("documents", &WorkspaceStateResponse::documents),
      json::Field("folders", &WorkspaceStateResponse::folders, json::kOmitEmpty),
      json::Field("assets", &WorkspaceStateResponse::assets, json::kOmitEmpty),
      json::Field("operationLog", &WorkspaceStateResponse::operation_log));
};

// The state's six list fields, without the operation log.
[[nodiscard]] WorkspaceDocumentsResponse WorkspaceDocumentsFromState(
    const WorkspaceStateResponse& state);

}  // namespace pluvo::service::documentrecords
