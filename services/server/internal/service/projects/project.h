// Project: one registered project as clients see it, made from registry rows and cleaned
// for listings.
//
//   std::vector<projects::Project> projects = projects::WorkspaceProjectRecordsFromModels(rows);
//   projects = projects::NormalizeProjectRecords(std::move(projects));
//   std::string shown = projects::FallbackProjectName("project-night-market");   // "Night Market"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/mcp/project_records.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::service::projects {

// The record the project tools of the MCP package answer as well.
using Project = mcp::Project;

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
