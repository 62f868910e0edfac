#include "services/server/internal/service/projects/project_workspace.h"

#include <string>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {

namespace {

using repository::projects::WorkspaceProjectModel;

constexpr std::string_view kTrashInfix = "/.quorvel-pluvo/trash/projects/";

// The first non-blank directory of the row outside the workspace, resolved; empty when none.
std::string DirectoryOutside(std::string_view workspace_dir, const WorkspaceProjectModel& row) {
  if (row.ReadOnly()) return "";
  for (const std::string* dir :
       {&row.project_dir, &row.original_project_dir, &row.trash_project_dir}) {
    if (strings::TrimSpace(*dir).empty()) continue;
    if (!IsPathWithin(*dir, workspace_dir)) return workspacepaths::ResolveWorkspaceDir(*dir);
  }
  return "";
}

// The workspace a managed directory names: <ws>/projects/<id> or a directory in the trash
// of <ws>; the directory itself when it has neither shape.
std::string OwningWorkspace(const std::string& dir) {
  if (size_t at = dir.find(kTrashInfix); at != std::string::npos && at > 0) {
    return dir.substr(0, at);
  }
  const std::string parent = filepath::Dir(dir);
  if (filepath::Base(parent) == "projects") return filepath::Dir(parent);
  return dir;
}

}  // namespace

bool ProjectInWorkspace(std::string_view workspace_dir, const WorkspaceProjectModel& row) {
  return DirectoryOutside(workspace_dir, row).empty();
}

Error RequireProjectInWorkspace(std::string_view workspace_dir, const WorkspaceProjectModel& row) {
  const std::string outside = DirectoryOutside(workspace_dir, row);
  if (outside.empty()) return Error();
  return WrapWithMessage(Sprintf("project %s belongs to another workspace (%s); change it from "
                                 "the server of that workspace",
                                 row.id, OwningWorkspace(outside)),
                         {ErrProjectInOtherWorkspace}, ErrorKind::kConflict);
}

std::string OtherWorkspaceTrashOwner(std::string_view workspace_dir, std::string_view dir) {
  if (strings::TrimSpace(dir).empty() || IsPathWithin(dir, workspace_dir)) return "";
  // Resolved, the path has no "." or ".." left and no trailing slash, so a match leaves a
  // name below that trash root.
  const std::string resolved = workspacepaths::ResolveWorkspaceDir(dir);
  const size_t at = resolved.find(kTrashInfix);
  if (at == std::string::npos || at == 0) return "";
  return resolved.substr(0, at);
}

}  // namespace pluvo::service::projects
