// Project: one registered project as clients see it, made from registry rows and cleaned
// for listings.
//
//   std::vector<projects::Project> projects = projects::WorkspaceProjectRecordsFromModels(rows);
//   projects = projects::NormalizeProjectRecords(std::move(projects));
//   std::string shown = projects::FallbackProjectName("project-night-market");   // "Night Market"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::service::projects {

struct Project {
  std::string id;
  std::string storage_mode;
  bool read_only = false;  // true unless storage_mode is "document-db-v1"
  std::string name;
  std::string description;
  std::string status;
  std::string project_dir;
  std::string relative_dir;
  std::string original_project_dir;
  std::string trash_project_dir;
  int64_t document_count = 0;  // regular documents; filled only by listing and reopening
  std::string archived_at;
  std::string trashed_at;
  std::string created_at;
  std::string updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Project::id), json::Field("storageMode", &Project::storage_mode),
      json::Field("readOnly", &Project::read_only), json::Field("name", &Project::name),
      json::Field("description", &Project::description, json::kOmitEmpty),
      json::Field("status", &Project::status, json::kOmitEmpty),
      json::Field("projectDir", &Project::project_dir, json::kOmitEmpty),
      json::Field("relativeDir", &Project::relative_dir, json::kOmitEmpty),
      json::Field("originalProjectDir", &Project::original_project_dir, json::kOmitEmpty),
      json::Field("trashProjectDir", &Project::trash_project_dir, json::kOmitEmpty),
      json::Field("documentCount", &Project::document_count, json::kOmitEmpty),
      json::Field("archivedAt", &Project::archived_at, json::kOmitEmpty),
      json::Field("trashedAt", &Project::trashed_at, json::kOmitEmpty),
      json::Field("createdAt", &Project::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &Project::updated_at, json::kOmitEmpty));
};

// Cleans a listing in one pass: ids through CleanProjectID (records whose id is empty or
// already seen are dropped), blank names replaced by FallbackProjectName, texts trimmed,
// project directories resolved, missing times filled with one timestamp, negative counts
// made 0.
[[nodiscard]] std::vector<Project> NormalizeProjectRecords(std::vector<Project> projects);

// One record per row: paths and texts as stored, status trimmed ("active" when blank),
// read-only from the storage mode, times as RFC 3339 text ("" when absent), no document
// count. Category, owner and brief are not carried.
[[nodiscard]] std::vector<Project> WorkspaceProjectRecordsFromModels(
    const std::vector<repository::projects::WorkspaceProjectModel>& rows);
// The same, taking the rows' texts over instead of copying them; rows is left empty.
[[nodiscard]] std::vector<Project> WorkspaceProjectRecordsFromModels(
    std::vector<repository::projects::WorkspaceProjectModel>&& rows);

// A display name from an id: "project-night-market" gives "Night Market", "my_proj.v2"
// gives "My_proj.V2", and an id that cleans to nothing gives "未命名项目".
[[nodiscard]] std::string FallbackProjectName(std::string_view project_id);

}  // namespace pluvo::service::projects
