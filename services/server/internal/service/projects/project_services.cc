/*
 * Builds the project operation classes of one workspace around a single lifecycle service, and
 * answers two registry questions itself: where a project's directory is and whether the project is
 * registered. The constructor makes the lifecycle service, wraps it as the shared core and hands
 * that core to the operation classes; ForAccount repeats the wiring on a copy. Suspenders and the
 * document loader go straight to the lifecycle service.
 */
#include "services/server/internal/service/projects/project_services.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/lifecycle_service_core.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

// An error passed in wins over a missing registry, so the earlier cause is the one reported. The
// result is set whenever workspace is null, which is why methods may dereference workspace_ once
// init_error_ has been tested.
Error InitialError(Error given, const std::shared_ptr<WorkspaceRepository>& workspace) {
  if (!given && !workspace) return Error("workspace repository is nil");
  return given;
}

std::optional<WorkspaceRepository> RegistryCopy(const std::shared_ptr<WorkspaceRepository>& repo) {
  if (!repo) return std::nullopt;
  return *repo;
}

}  // namespace

// Members are initialised in the order the class declares them, and this list depends on it.
// init_error_ tests the member workspace_ because the parameter has been moved from by then, and
// core_ wraps a lifecycle_ that must already be built.
ProjectServices::ProjectServices(std::string_view workspace_dir,
                                 std::shared_ptr<WorkspaceRepository> workspace, Error init_error,
                                 std::shared_ptr<const ProjectRecordStore> records)
    : dir_(workspacepaths::ResolveWorkspaceDir(workspace_dir)),
      workspace_(std::move(workspace)),
      init_error_(InitialError(std::move(init_error), workspace_)),
      lifecycle_(dir_, RegistryCopy(workspace_), init_error_, std::move(records)),
      core_(LifecycleServiceCore::Wrap(lifecycle_)),
      metadata_(core_),
      config_(core_),
      brief_(core_),
      reopener_(core_) {}

std::shared_ptr<const ProjectServices> ProjectServices::ForAccount(
    std::string_view account_id) const {
  // The copy constructor is private, so std::make_shared cannot reach it and the object is created
  // with new.
  std::shared_ptr<ProjectServices> copy(new ProjectServices(*this));
  copy->account_id_ = strings::TrimSpaceCopy(account_id);
  if (workspace_) {
    copy->workspace_ = std::make_shared<WorkspaceRepository>(workspace_->ForAccount(account_id));
  }
  copy->lifecycle_ = lifecycle_.ForAccount(account_id);
  copy->core_ = core_->ForAccount(account_id);
  // The operation objects copied above still hold the core of the services they came from, so each
  // is rebuilt on the new core. An operation class added to this type needs the same step, or its
  // account copy would work on the wrong core.
  copy->metadata_ = ProjectMetadataOperations(copy->core_);
  copy->config_ = ProjectConfigService(copy->core_);
  copy->brief_ = ProjectBriefService(copy->core_);
  copy->reopener_ = ProjectReopener(copy->core_);
  return copy;
}

void ProjectServices::SetProjectHistorySuspender(ProjectSuspender suspender) {
  lifecycle_.SetProjectHistorySuspender(std::move(suspender));
}

void ProjectServices::SetProjectAssetSuspender(ProjectSuspender suspender) {
  lifecycle_.SetProjectAssetSuspender(std::move(suspender));
}

void ProjectServices::SetProjectDocumentLoader(ProjectDocumentLoader loader) {
  lifecycle_.SetProjectDocumentLoader(std::move(loader));
}

Result<std::string> ProjectServices::ProjectDir(const Context& ctx,
                                                std::string_view project_id) const {
  PLUVO_TRY(init_error_);
  std::shared_lock lock(lifecycle_.lock());
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return dir_;
  Result<WorkspaceProjectModel> row = workspace_->GetProject(ctx, id);
  if (row.ok()) {
    const std::string_view stored = strings::TrimSpace(row->project_dir);
    if (!stored.empty()) return workspacepaths::ResolveWorkspaceDir(stored);
  } else if (!repository::IsRecordNotFound(row.error())) {
    // A failed lookup is no proof that the project is unknown.
    return Errorf("reading project %s: %w", id, row.error());
  }
  // Reached in two cases: the registry has no row for the id, or the row's project_dir is blank
  // after trimming.
  return Errorf("project %s is not registered with projectDir", id);
}

Error ProjectServices::EnsureProjectRecord(const Context& ctx, std::string_view project_id) const {
  PLUVO_TRY(init_error_);
  std::shared_lock lock(lifecycle_.lock());
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return Error();
  // Existence is the whole test: the row's directory and storage mode are not looked at here.
  Result<bool> exists = workspace_->ProjectExists(ctx, id);
  if (!exists.ok()) return Errorf("checking project %s: %w", id, exists.error());
  if (!*exists) return Errorf("project %s is not registered; create it with projectDir first", id);
  return Error();
}

std::shared_ptr<ProjectServices> NewProjectServices(
    std::string_view workspace_dir, std::shared_ptr<WorkspaceRepository> workspace,
    Error init_error, std::shared_ptr<const ProjectRecordStore> records) {
  return std::make_shared<ProjectServices>(workspace_dir, std::move(workspace),
                                           std::move(init_error), std::move(records));
}

}  // namespace pluvo::service::projects
