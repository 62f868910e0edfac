// ProjectBriefService: reads and saves a project's brief, the seven free-text answers
// about the series kept as JSON in the project's registry row. A save takes the flagged
// fields of the given brief, keeps the others and stamps a new updatedAt, which also
// moves the project's updated time (and so its metadata version).
//
//   ProjectBriefService briefs(core);
//   auto [values, mask] = projects::ProjectBriefPatchToUpdate(patch);
//   PLUVO_ASSIGN_OR_RETURN(projects::ProjectBrief saved,
//                          briefs.SaveProjectBrief(ctx, id, values, mask));
//
// Reading takes the service lock shared; a save holds it exclusively and refuses a legacy
// project with ErrLegacyProjectReadOnly. It is the ProjectBriefStore of the brief endpoints
// (project_stores.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/project_brief.h"
#include "services/server/internal/service/projects/project_service_core.h"
#include "services/server/internal/service/projects/project_stores.h"

namespace pluvo::service::projects {

class ProjectBriefService final : public ProjectBriefStore {
 public:
  explicit ProjectBriefService(std::shared_ptr<const ProjectServiceCore> core);

  [[nodiscard]] ProjectBriefService ForAccount(std::string_view account_id) const;
  [[nodiscard]] std::shared_ptr<ProjectBriefStore> StoreForAccount(
      std::string_view account_id) const override;

  // The empty brief for an id that cleans to nothing, a project that is not registered (or
  // is another workspace's) or one that has none; "decoding project brief for <id>: %w" for a
  // stored text that is no brief.
  [[nodiscard]] Result<ProjectBrief> LoadProjectBrief(const Context& ctx,
                                                      std::string_view project_id) const override;

  // An empty mask returns the stored brief and writes nothing.
  [[nodiscard]] Result<ProjectBrief> SaveProjectBrief(
      const Context& ctx, std::string_view project_id, const ProjectBrief& brief,
      const ProjectBriefUpdateMask& mask) const override;

  // Saves the patch's present fields; changed is true when any field was present, whether
  // or not its value differed.
  [[nodiscard]] Result<ProjectBriefMutationResult> SaveProjectBriefPatchInput(
      const Context& ctx, std::string_view project_id, const ProjectBriefPatch& patch) const;

 private:
  // The registry row; nullopt for an id that cleans to nothing or is not registered.
  Result<std::optional<repository::projects::WorkspaceProjectModel>> ReadRowUnlocked(
      const Context& ctx, const std::string& clean_id) const;
  Result<ProjectBrief> LoadUnlocked(const Context& ctx, const std::string& clean_id) const;

  std::shared_ptr<const ProjectServiceCore> core_;
};

}  // namespace pluvo::service::projects
