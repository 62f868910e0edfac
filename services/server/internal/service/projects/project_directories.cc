/*
 * Works out where projects and their trash live, what a directory's fallback name is, and whether
 * one path lies within another. Paths are brought to a canonical form before they are compared,
 * and a purely textual check spots those already in that form so that resolving can be skipped.
 * That check must accept nothing the resolver would change, or the quick and the full comparison
 * in IsPathWithin could disagree.
 */
#include "services/server/internal/service/projects/project_directories.h"

#include <sys/stat.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {

std::string TrashRoot(std::string_view workspace_dir) {
  return filepath::Join(workspacepaths::ProjectMetadataDir(workspace_dir), "trash", "projects");
}

bool DirectoryExists(std::string_view path) {
  if (strings::TrimSpace(path).empty()) return false;
  const std::string resolved = workspacepaths::ResolveWorkspaceDir(path);
  // stat follows links, so a link to a directory counts; a failing call, as for a missing path,
  // reads as false.
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsResolvedDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (strings::TrimSpace(path).size() != path.size()) return false;
  // The root is accepted here because the next check would refuse it for its trailing slash.
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Every element after the leading slash is a name: none empty, "." or "..".
  size_t begin = 1;
  // For "/ws/p" begin goes 1, 4, 6 and the loop stops past size 5. In "//ws" the first element is
  // empty, so the path is refused.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(begin, end - begin);
    if (element.empty() || element == "." || element == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::string ResolvedDir(std::string_view path) {
  if (IsResolvedDir(path)) return std::string(path);
  return workspacepaths::ResolveWorkspaceDir(path);
}

bool IsPathWithin(std::string_view path, std::string_view root) {
  // Listings ask this for every row: two resolved paths compare without resolving again.
  if (IsResolvedDir(path) && IsResolvedDir(root)) {
    // The root directory needs its own case: it already ends in the separator, so for "/ws" the
    // check below would find 'w' where it expects '/'.
    if (path == root || root == "/") return true;
    // The separator check keeps siblings apart: "/ws/trashcan" starts with "/ws/trash" but has 'c'
    // at index 9.
    return path.size() > root.size() && path.substr(0, root.size()) == root &&
           path[root.size()] == '/';
  }
  Result<std::string> rel = filepath::Rel(workspacepaths::ResolveWorkspaceDir(root),
                                          workspacepaths::ResolveWorkspaceDir(path));
  // Paths that cannot be related count as outside.
  if (!rel.ok()) return false;
  return *rel == "." || filepath::IsLocal(*rel);
}

std::string DefaultDirectory(std::string_view workspace_dir, std::string_view project_id) {
  std::string id = domain::CleanProjectID(project_id);
  // The clock stands in for an id that cleans to nothing, so repeated calls with such an id can
  // give different directories.
  if (id.empty()) id = Sprintf("project-%d", Time::Now().UnixNano());
  workspacepaths::WorkspacePaths paths{workspacepaths::ResolveWorkspaceDir(workspace_dir)};
  return paths.AgentDir(id);
}

std::string FallbackName(std::string_view dir) {
  std::string_view trimmed = strings::TrimSpace(dir);
  if (trimmed.empty()) return std::string(kUnnamedProjectName);
  // Trimmed again because the last element can have its own padding: "/videos/ 夜市 /" yields "夜市".
  std::string name = strings::TrimSpaceCopy(filepath::Base(trimmed));
  if (name.empty() || name == "." || name == "/") return std::string(kUnnamedProjectName);
  return name;
}

}  // namespace pluvo::service::projects
