#include "services/server/internal/service/projects/project.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;

bool IsASCIIWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string TimeText(const std::optional<Time>& t) {
  return t ? domain::StringFromTime(*t) : std::string();
}

// What domain::CleanProjectID leaves as it is: kept characters only, none of "." and "-"
// at either end. Stored ids nearly always are, and cleaning them again would copy them.
bool IsCleanProjectID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!IsASCIIWordChar(c) && c != '.' && c != '-') return false;
  }
  auto edge = [](char c) { return c == '.' || c == '-'; };
  return !edge(id.front()) && !edge(id.back());
}

// Trims without a copy when there is nothing to trim, as with nearly every stored text.
void TrimInPlace(std::string& text) {
  const std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

// Row is a WorkspaceProjectModel taken by reference or by value; a row given by value
// hands its texts over instead of copying them.
template <typename Row>
Project RecordFromModel(Row&& row) {
  Project project;
  project.read_only = row.ReadOnly();
  project.id = std::forward<Row>(row).id;
  project.storage_mode = std::forward<Row>(row).storage_mode;
  project.name = std::forward<Row>(row).name;
  project.description = std::forward<Row>(row).description;
  project.status = strings::TrimSpaceCopy(row.status);
  if (project.status.empty()) project.status = "active";
  project.project_dir = std::forward<Row>(row).project_dir;
  project.relative_dir = std::forward<Row>(row).relative_dir;
  project.original_project_dir = std::forward<Row>(row).original_project_dir;
  project.trash_project_dir = std::forward<Row>(row).trash_project_dir;
  project.archived_at = TimeText(row.archived_at);
  project.trashed_at = TimeText(row.trashed_at);
  project.created_at = domain::StringFromTime(row.created_at);
  project.updated_at = domain::StringFromTime(row.updated_at);
  return project;
}

}  // namespace

std::vector<Project> NormalizeProjectRecords(std::vector<Project> projects) {
  const std::string now = platform::timestamp::NowRFC3339Nano();
  // Compacted in place: a record moves at most once, to its final slot, so the views of the
  // ids kept so far stay valid.
  std::unordered_set<std::string_view> seen;
  seen.reserve(projects.size());
  size_t kept = 0;
  for (size_t i = 0; i < projects.size(); ++i) {
    Project& project = projects[i];
    if (!IsCleanProjectID(project.id)) project.id = domain::CleanProjectID(project.id);
    if (project.id.empty() || seen.count(project.id) > 0) continue;
    TrimInPlace(project.name);
    if (project.name.empty()) project.name = FallbackProjectName(project.id);
    TrimInPlace(project.description);
    TrimInPlace(project.project_dir);
    if (!project.project_dir.empty() && !IsResolvedDir(project.project_dir)) {
      project.project_dir = workspacepaths::ResolveWorkspaceDir(project.project_dir);
    }
    TrimInPlace(project.relative_dir);
    if (project.relative_dir.empty()) project.relative_dir = project.project_dir;
    if (project.created_at.empty()) project.created_at = now;
    if (project.updated_at.empty()) project.updated_at = project.created_at;
    if (project.document_count < 0) project.document_count = 0;
    if (kept != i) projects[kept] = std::move(project);
    seen.insert(projects[kept].id);
    ++kept;
  }
  projects.erase(projects.begin() + static_cast<std::ptrdiff_t>(kept), projects.end());
  return projects;
}

std::vector<Project> WorkspaceProjectRecordsFromModels(
    const std::vector<WorkspaceProjectModel>& rows) {
  std::vector<Project> out;
  out.reserve(rows.size());
  for (const WorkspaceProjectModel& row : rows) out.push_back(RecordFromModel(row));
  return out;
}

std::vector<Project> WorkspaceProjectRecordsFromModels(std::vector<WorkspaceProjectModel>&& rows) {
  std::vector<Project> out;
  out.reserve(rows.size());
  for (WorkspaceProjectModel& row : rows) out.push_back(RecordFromModel(std::move(row)));
  rows.clear();
  return out;
}

std::string FallbackProjectName(std::string_view project_id) {
  std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return "未命名项目";
  std::string name(strings::TrimPrefix(id, "project-"));
  bool word_start = true;
  // A cleaned id holds ASCII letters, digits, ".", "_" and "-" only.
  for (char& c : name) {
    if (c == '-') c = ' ';
    if (!IsASCIIWordChar(c)) {
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = false;
  }
  return name;
}

}  // namespace pluvo::service::projects
