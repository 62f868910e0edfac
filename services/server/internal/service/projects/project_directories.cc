#include "services/server/internal/service/projects/project_directories.h"

#include <sys/stat.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/workspace/project_paths.h"
#include "services/server/internal/service/workspace/resolve.h"
#include "services/server/internal/service/workspace/workspace_paths.h"

namespace pluvo::service::projects {

std::string TrashRoot(std::string_view workspace_dir) {
  return filepath::Join(workspace::ProjectMetadataDir(workspace_dir), "trash", "projects");
}

bool DirectoryExists(std::string_view path) {
  if (strings::TrimSpace(path).empty()) return false;
  const std::string resolved = workspace::ResolveWorkspaceDir(path);
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPathWithin(std::string_view path, std::string_view root) {
  Result<std::string> rel =
      filepath::Rel(workspace::ResolveWorkspaceDir(root), workspace::ResolveWorkspaceDir(path));
  if (!rel.ok()) return false;
  return *rel == "." || filepath::IsLocal(*rel);
}

std::string DefaultDirectory(std::string_view workspace_dir, std::string_view project_id) {
  std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) id = Sprintf("project-%d", Time::Now().UnixNano());
  workspace::WorkspacePaths paths{workspace::ResolveWorkspaceDir(workspace_dir)};
  return paths.AgentDir(id);
}

std::string FallbackName(std::string_view dir) {
  std::string_view trimmed = strings::TrimSpace(dir);
  if (trimmed.empty()) return std::string(kUnnamedProjectName);
  std::string name = strings::TrimSpaceCopy(filepath::Base(trimmed));
  if (name.empty() || name == "." || name == "/") return std::string(kUnnamedProjectName);
  return name;
}

}  // namespace pluvo::service::projects
