/*
 * Builds paths below a project directory or below an account's part of a workspace, and picks the
 * text shown for a project's location. Directories pass through ResolveWorkspaceDir before
 * anything is joined, so blank input means the default workspace and not an empty prefix.
 */
#include "services/server/internal/service/workspacepaths/project_paths.h"

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/workspacepaths/path_names.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::workspacepaths {

std::string ProjectMetadataDir(std::string_view project_dir) {
  return filepath::Join(ResolveWorkspaceDir(project_dir), kMetadataDirName);
}

std::string ProjectMediaPosterCacheDir(std::string_view project_dir) {
  return filepath::Join(ProjectMetadataDir(project_dir), "cache", "media-posters");
}

std::string ProjectAgentSessionDir(std::string_view project_dir, std::string_view session_id) {
  return filepath::Join(ProjectMetadataDir(project_dir), "agent-sessions",
                        AssetPathSegment(session_id, "session"));
}

// Hashing makes a fixed-length hex name, so an account id with slashes or dots still fills exactly
// one path element.
std::string AccountAgentSessionDir(std::string_view workspace_dir, std::string_view account_id,
                                   std::string_view session_id) {
  // The id exactly as given: two ids that differ only in white space are two accounts.
  return filepath::Join(ResolveWorkspaceDir(workspace_dir), kMetadataDirName, "accounts",
                        crypto::Sha256Hex(account_id), "agent-sessions",
                        AssetPathSegment(session_id, "session"));
}

std::string DisplayProjectDir(std::string_view workspace_dir, std::string_view project_dir) {
  std::string workspace = ResolveWorkspaceDir(workspace_dir);
  std::string project = ResolveWorkspaceDir(project_dir);
  Result<std::string> rel = filepath::Rel(workspace, project);
  // For workspace /srv/ws, the project /srv/other gives "../other" and is shown absolute. The
  // prefix includes the slash so that a child whose name merely starts with two dots, such as
  // "..demo", still counts as inside.
  if (!rel.ok() || *rel == "." || *rel == ".." || strings::HasPrefix(*rel, "../")) {
    return project;
  }
  return std::move(rel).value();
}

}  // namespace pluvo::service::workspacepaths
