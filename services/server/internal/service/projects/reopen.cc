/*
 * Turns a project directory already on disk into a registry row. The path is checked and cleaned,
 * then the directory is opened once, and both the import marker and the manifest are read through
 * that handle. The manifest supplies the identity and creation time, the registry's clock the
 * update time. Registration holds the core's lock exclusively; counting the documents afterwards
 * takes it shared.
 */
#include "services/server/internal/service/projects/reopen.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/assetlayout/catalog_root.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/projects/existing_manifest.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {
namespace {

// Looked up through the handle without following links.
Error RefuseUnfinishedImport(const ConfinedRoot& dir) {
  Result<struct stat> marker =
      dir.Stat(filepath::Join(workspacepaths::kMetadataDirName, kImportPendingMarker));
  if (marker.ok()) return domain::ErrCatalogConflict;
  // Only a missing marker lets reopening go on. Another failure, such as denied access, is
  // returned, since it doesn't show that no import is pending.
  if (IsNotExist(marker.error())) return Error();
  return marker.error();
}

}  // namespace

ProjectReopener::ProjectReopener(std::shared_ptr<const ProjectServiceCore> core)
    : core_(std::move(core)) {}

ProjectReopener ProjectReopener::ForAccount(std::string_view account_id) const {
  return ProjectReopener(core_->ForAccount(account_id));
}

Result<ProjectReopenResult> ProjectReopener::ReopenProject(const Context& ctx,
                                                           std::string_view dir) const {
  PLUVO_TRY(core_->init_error());
  PLUVO_TRY(ctx.Err());
  const std::string_view trimmed = strings::TrimSpace(dir);
  // Checked after trimming, so " /videos/a/ " is accepted and cleaned to "/videos/a", while
  // "videos/a" is refused.
  if (trimmed.empty() || !strings::HasPrefix(trimmed, "/")) return domain::ErrInvalidCatalogData;
  const std::string project_dir = filepath::Clean(trimmed);

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, assetlayout::OpenCatalogRoot(project_dir));
  PLUVO_TRY(RefuseUnfinishedImport(root));
  PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest, ReadExistingManifest(root));

  repository::projects::WorkspaceProjectModel row;
  row.id = manifest.project_id;
  row.name = manifest.name;
  row.description = manifest.description;
  row.project_dir = project_dir;
  row.relative_dir = workspacepaths::DisplayProjectDir(core_->workspace_dir(), project_dir);
  row.created_at = domain::TimeFromString(manifest.created_at);
  row.updated_at = core_->registry()->Now();
  row.category = "agent";
  row.status = std::string(repository::projects::kProjectStatusActive);
  // No storage mode: the stored default marks the project read-only.
  auto register_row = [&]() {
    // The lock ends with the lambda, before the shared lock below is taken; locking a
    // std::shared_mutex again on a thread that already holds it is undefined behavior. The row is
    // moved out, so the lambda may run only once.
    std::unique_lock lock(core_->lock());
    return core_->registry()->RegisterExistingProject(ctx, std::move(row));
  };
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel stored, register_row());

  ProjectReopenResult result;
  // Built from the stored row, because a directory registered earlier keeps its stored values.
  result.project = WorkspaceProjectRecordsFromModels({stored}).front();
  std::shared_lock lock(core_->lock());
  PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::WorkspaceDocument> documents,
                         core_->LoadProjectDocuments(ctx, result.project.id));
  result.project.document_count =
      static_cast<int64_t>(documentrecords::CountRegularWorkspaceDocuments(documents));
  return result;
}

}  // namespace pluvo::service::projects
