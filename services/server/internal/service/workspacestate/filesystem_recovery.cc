#include "services/server/internal/service/workspacestate/filesystem_recovery.h"

#include <string>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/workspace/project_paths.h"
#include "services/server/internal/service/workspace/workspace_paths.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

WorkspaceProjectModel RecoveredRow(std::string_view workspace_dir, const std::string& project_dir,
                                   const std::string& id,
                                   const projects::ProjectManifestFile& manifest) {
  WorkspaceProjectModel row;
  row.id = id;
  row.name = strings::TrimSpaceCopy(manifest.name);
  if (row.name.empty()) row.name = id;
  row.description = strings::TrimSpaceCopy(manifest.description);
  row.category = "agent";
  row.status = std::string(repository::projects::kProjectStatusActive);
  row.project_dir = project_dir;
  row.relative_dir = workspace::DisplayProjectDir(workspace_dir, project_dir);
  // No storage mode: the registry's default makes a directory found on disk read-only.
  std::string created = strings::TrimSpaceCopy(manifest.created_at);
  if (created.empty()) created = platform::timestamp::NowRFC3339Nano();
  row.created_at = domain::TimeFromString(created);
  row.updated_at = row.created_at;
  return row;
}

// True when the directory was registered.
Result<bool> RecoverProject(const Context& ctx, std::string_view workspace_dir,
                            const WorkspaceRepository& registry, const std::string& project_dir,
                            const std::string& entry_name) {
  Result<projects::ProjectManifestFile> manifest = projects::ReadProjectManifestFile(
      filepath::Join(project_dir, projects::kProjectManifestFileName));
  if (!manifest.ok()) {
    if (!IsNotExist(manifest.error())) {
      Log().Warn("workspace project manifest could not be recovered",
                 {{"path", project_dir}, {"error", manifest.error()}});
    }
    return false;
  }

  std::string id = domain::CleanProjectID(manifest->project_id);
  if (id.empty()) id = domain::CleanProjectID(entry_name);
  if (id.empty()) return false;

  PLUVO_ASSIGN_OR_RETURN(bool registered, registry.ProjectExists(ctx, id));
  if (registered) return false;

  PLUVO_ASSIGN_OR_RETURN(bool creating, projects::ProjectCreatePendingMarkerExists(project_dir));
  if (creating) {
    // Registering it now would turn a half-made database project into a legacy one.
    Log().Warn("uncommitted project creation awaits retry", {{"path", project_dir}});
    return false;
  }
  PLUVO_ASSIGN_OR_RETURN(bool importing, projects::ProjectImportPendingMarkerExists(project_dir));
  if (importing) {
    Log().Warn("uncommitted project import remains isolated", {{"path", project_dir}});
    return false;
  }

  PLUVO_TRY(registry.UpsertProject(ctx, RecoveredRow(workspace_dir, project_dir, id, *manifest)));
  return true;
}

}  // namespace

Result<int> RecoverFilesystemProjects(const Context& ctx, std::string_view workspace_dir,
                                      const WorkspaceRepository& registry) {
  const std::string projects_dir =
      workspace::WorkspacePaths{std::string(workspace_dir)}.AgentDir("");
  Result<ConfinedRoot> root = ConfinedRoot::Open(projects_dir);
  if (!root.ok() && IsNotExist(root.error())) return 0;
  Result<std::vector<DirEntry>> entries =
      root.ok() ? root->ReadDir(".") : Result<std::vector<DirEntry>>(root.error());
  if (!entries.ok()) {
    return Errorf("reading projects directory %s: %w", projects_dir, entries.error());
  }

  int count = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kDirectory) continue;
    PLUVO_TRY(ctx.Err());
    PLUVO_ASSIGN_OR_RETURN(bool registered,
                           RecoverProject(ctx, workspace_dir, registry,
                                          filepath::Join(projects_dir, entry.name), entry.name));
    if (registered) ++count;
  }
  if (count > 0) Log().Info("filesystem workspace projects recovered", {{"count", count}});
  return count;
}

}  // namespace pluvo::service::workspacestate
