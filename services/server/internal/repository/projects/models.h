// The rows of the project registry tables as the repositories read and write them: one
// field per column, named like the column.
//
//   PLUVO_ASSIGN_OR_RETURN(projects::WorkspaceProjectModel row, repo.GetProject(ctx, id));
//   if (row.ReadOnly()) return domain::ErrLegacyProjectReadOnly;
//   std::optional<Time> archived = row.archived_at;   // absent while not archived
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::projects {

// Storage modes. Only database-backed projects may be written; every other mode, the
// stored default included, marks an older read-only project.
inline constexpr std::string_view kStorageModeLegacyFiles = "legacy-files";
inline constexpr std::string_view kStorageModeDocumentDB = "document-db-v1";

// One `projects` row.
struct WorkspaceProjectModel {
  std::string owner_account_id;  // empty in the desktop target
  std::string id;
  std::string name;
  std::string category;  // "agent" when inserted empty
  std::string status;    // "active" when inserted empty; an empty stored status reads as active
  std::string description;
  std::string storage_mode;  // "legacy-files" when inserted empty
  std::string project_dir;
  std::string relative_dir;
  std::string original_project_dir;
  std::string trash_project_dir;
  std::optional<std::string> brief_json;
  std::optional<Time> archived_at;
  std::optional<Time> trashed_at;
  Time created_at;  // the current time at insert when zero
  Time updated_at;  // the current time at insert when zero
  // Not a column: the directories were stored by the workspace at another root and read
  // below the current one (WorkspaceRepository::OwnedByWorkspace).
  bool relocated = false;

  // True unless the storage mode is exactly "document-db-v1".
  bool ReadOnly() const { return storage_mode != kStorageModeDocumentDB; }

  // One constant table rather than a tuple built for each column of each row scanned.
  static const auto& SqlColumns() {
    using M = WorkspaceProjectModel;
    static constexpr auto kColumns = std::make_tuple(
        sqldb::Col("owner_account_id", &M::owner_account_id), sqldb::Col("id", &M::id),
        sqldb::Col("name", &M::name), sqldb::Col("category", &M::category),
        sqldb::Col("status", &M::status), sqldb::Col("description", &M::description),
        sqldb::Col("storage_mode", &M::storage_mode), sqldb::Col("project_dir", &M::project_dir),
        sqldb::Col("relative_dir", &M::relative_dir),
        sqldb::Col("original_project_dir", &M::original_project_dir),
        sqldb::Col("trash_project_dir", &M::trash_project_dir),
        sqldb::Col("brief_json", &M::brief_json), sqldb::Col("archived_at", &M::archived_at),
        sqldb::Col("trashed_at", &M::trashed_at), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
    return kColumns;
  }
};

// Where one registered project lives and whether it may be written: the least start-up
// recovery reads of a row to tell the directories the registry knows from the others.
struct ProjectPlaceModel {
  std::string project_dir;  // as the registry reads it
  bool read_only = true;    // any storage mode but "document-db-v1"
};

// One `project_deletions` row: a permanent deletion whose trashed directory may still be
// on disk.
struct ProjectDeletionModel {
  std::string project_id;
  std::string trash_project_dir;
  Time created_at;
  std::string storage_mode;

  static auto SqlColumns() {
    using M = ProjectDeletionModel;
    return std::make_tuple(sqldb::Col("project_id", &M::project_id),
                           sqldb::Col("trash_project_dir", &M::trash_project_dir),
                           sqldb::Col("created_at", &M::created_at),
                           sqldb::Col("storage_mode", &M::storage_mode));
  }
};

// One `document_operation_logs` row; record_json holds the entry's JSON text.
struct DocumentOperationLogModel {
  std::string project_id;
  std::string id;
  std::string document_id;
  std::string record_json;
  Time created_at;

  static auto SqlColumns() {
    using M = DocumentOperationLogModel;
    return std::make_tuple(sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
                           sqldb::Col("document_id", &M::document_id),
                           sqldb::Col("record_json", &M::record_json),
                           sqldb::Col("created_at", &M::created_at));
  }
};

}  // namespace pluvo::repository::projects
