/*
 * Loads and saves a project's brief as JSON text in its registry row. Both paths clean the id,
 * fetch the row through ReadRowUnlocked, check that the project belongs to this workspace and
 * decode with BriefOf; a load answers an absent project with an empty brief where a save answers
 * with not-found. A save then merges the flagged fields, stamps the time, encodes and updates the
 * row, all under one exclusive hold of the core's lock. The patch form turns its input into values
 * and a mask and goes through the same save.
 */
#include "services/server/internal/service/projects/brief_service.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/project_workspace.h"
#include "services/server/internal/service/projects/registry_time.h"

namespace pluvo::service::projects {

using repository::projects::WorkspaceProjectModel;

namespace {

// The empty brief for a missing row or one without a brief.
Result<ProjectBrief> BriefOf(const std::string& clean_id,
                             const std::optional<WorkspaceProjectModel>& row) {
  if (!row || !row->brief_json) return ProjectBrief{};
  return DecodeProjectBriefJSON(clean_id, *row->brief_json);
}

}  // namespace

ProjectBriefService::ProjectBriefService(std::shared_ptr<const ProjectServiceCore> core)
    : core_(std::move(core)) {}

ProjectBriefService ProjectBriefService::ForAccount(std::string_view account_id) const {
  return ProjectBriefService(core_->ForAccount(account_id));
}

std::shared_ptr<ProjectBriefStore> ProjectBriefService::StoreForAccount(
    std::string_view account_id) const {
  return std::make_shared<ProjectBriefService>(ForAccount(account_id));
}

// The caller must already hold core_->lock(), shared or exclusive. No lock is taken here because
// SaveProjectBrief calls this inside its exclusive hold, and locking again on the same thread
// could deadlock.
Result<std::optional<WorkspaceProjectModel>> ProjectBriefService::ReadRowUnlocked(
    const Context& ctx, const std::string& clean_id) const {
  if (clean_id.empty()) return std::optional<WorkspaceProjectModel>();
  Result<WorkspaceProjectModel> row = core_->registry()->GetProject(ctx, clean_id);
  if (!row.ok()) {
    // Only a missing record becomes nullopt. Any other failure has to stay an error, or a save
    // would take it for a project without a brief and replace the stored text.
    if (repository::IsRecordNotFound(row.error())) return std::optional<WorkspaceProjectModel>();
    return Errorf("reading project brief for %s: %w", clean_id, row.error());
  }
  return std::optional<WorkspaceProjectModel>(std::move(row).value());
}

Result<ProjectBrief> ProjectBriefService::LoadUnlocked(const Context& ctx,
                                                       const std::string& clean_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<WorkspaceProjectModel> row, ReadRowUnlocked(ctx, clean_id));
  // Another workspace's project reads as one that is not registered: the empty brief.
  if (row && !ProjectInWorkspace(core_->workspace_dir(), *row)) return ProjectBrief{};
  return BriefOf(clean_id, row);
}

Result<ProjectBrief> ProjectBriefService::LoadProjectBrief(const Context& ctx,
                                                           std::string_view project_id) const {
  PLUVO_TRY(core_->init_error());
  std::shared_lock lock(core_->lock());
  return LoadUnlocked(ctx, domain::CleanProjectID(project_id));
}

Result<ProjectBrief> ProjectBriefService::SaveProjectBrief(
    const Context& ctx, std::string_view project_id, const ProjectBrief& brief,
    const ProjectBriefUpdateMask& mask) const {
  PLUVO_TRY(core_->init_error());
  PLUVO_TRY(core_->RequireProjectWritable(ctx, project_id));
  // Held from the existence check to the update. Otherwise two saves flagging different fields
  // could both merge into the same old brief, and the later write would drop the earlier one's
  // field.
  std::unique_lock lock(core_->lock());
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  Result<bool> exists = core_->registry()->ProjectExists(ctx, id);
  if (!exists.ok()) return Errorf("checking project %s: %w", id, exists.error());
  auto not_registered = [&] {
    return WrapWithMessage(
        Sprintf("project %s is not registered; create it with projectDir first", id),
        {ErrProjectNotFound}, ErrorKind::kNotFound);
  };
  if (!*exists) return not_registered();
  PLUVO_ASSIGN_OR_RETURN(std::optional<WorkspaceProjectModel> row, ReadRowUnlocked(ctx, id));
  // Another workspace on the same database registers its projects here too; to this one
  // they do not exist.
  if (row && !ProjectInWorkspace(core_->workspace_dir(), *row)) return not_registered();
  // Decoding comes before the mask test and the write, so text that does not decode fails the
  // save, even with an empty mask, and stays as stored.
  PLUVO_ASSIGN_OR_RETURN(ProjectBrief current, BriefOf(id, row));
  if (mask.Empty()) return current;

  ProjectBrief next = current.Apply(brief, mask);
  // Set after Apply and before encoding, so that the time inside the JSON and the one passed to
  // UpdateProjectBrief are the same text.
  next.updated_at = RegistryNowText(*core_->registry());
  PLUVO_ASSIGN_OR_RETURN(std::string stored, EncodeProjectBriefJSON(next));
  if (Error err = core_->registry()->UpdateProjectBrief(ctx, id, stored, next.updated_at)) {
    return Errorf("saving project brief for %s: %w", id, err);
  }
  return next;
}

Result<ProjectBriefMutationResult> ProjectBriefService::SaveProjectBriefPatchInput(
    const Context& ctx, std::string_view project_id, const ProjectBriefPatch& patch) const {
  auto [values, mask] = ProjectBriefPatchToUpdate(patch);
  PLUVO_ASSIGN_OR_RETURN(ProjectBrief saved, SaveProjectBrief(ctx, project_id, values, mask));
  return ProjectBriefMutationResult{std::move(saved), !mask.Empty()};
}

}  // namespace pluvo::service::projects
