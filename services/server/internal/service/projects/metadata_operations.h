// ProjectMetadataOperations: the project operations of agents (through the project
// management tools) and of the metadata card: a paged listing with an opaque cursor, one
// project's summary with its version token, and creation and renaming that are safe to
// retry. A write names an operation id; its parameters and progress are kept in an
// operation record, so a retry with the same id and parameters replays the first result
// (replayed = true) or finishes the steps a crash left, and the same id with other
// parameters fails with ErrProjectMetadataChanged. A rename names the version it was based
// on and fails with ErrProjectMetadataChanged when the project moved on since.
//
//   ProjectMetadataOperations metadata(core);
//   PLUVO_ASSIGN_OR_RETURN(ProjectMutationOutput made,
//                          metadata.CreateProjectMetadata(ctx, {.name = "夜市",
//                                                               .operation_id = "op-1"}));
//   PLUVO_ASSIGN_OR_RETURN(ProjectMetadataPage page, metadata.ListProjectMetadata(ctx, {}));
//
// Listing and reading take the service lock shared; writes hold it exclusively for the
// whole operation, file writes included. Step order of both writes: the operation record,
// then the directory with its manifest (creation) or the registry (update), then the
// registry (creation) or the manifest (update); the record is marked done last. It is the
// ProjectMetadataStore of the metadata card's endpoint (project_stores.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/metadata_records.h"
#include "services/server/internal/service/projects/project_service_core.h"
#include "services/server/internal/service/projects/project_stores.h"

namespace pluvo::service::projects {

inline constexpr int64_t kDefaultProjectMetadataPageSize = 20;
inline constexpr int64_t kMaxProjectMetadataPageSize = 50;

// One page of the listing, as the project tools answer it.
using ProjectMetadataPage = ProjectListOutput;

class ProjectMetadataOperations final : public ProjectMetadataStore {
 public:
  explicit ProjectMetadataOperations(std::shared_ptr<const ProjectServiceCore> core);

  [[nodiscard]] ProjectMetadataOperations ForAccount(std::string_view account_id) const;
  [[nodiscard]] std::shared_ptr<ProjectMetadataStore> StoreForAccount(
      std::string_view account_id) const override;

  // Newest first (updated time, then id, both descending). The status is "active" when
  // empty and otherwise one of "all", "active", "archived" and "trashed" exactly.
  [[nodiscard]] Result<ProjectMetadataPage> ListProjectMetadata(
      const Context& ctx, const ProjectListInput& input) const;

  // The id is taken exactly as given; a missing project gives the record-not-found error.
  [[nodiscard]] Result<ProjectSummary> GetProjectMetadata(
      const Context& ctx, std::string_view project_id) const override;

  // Creates "project-<32 hex digits of the operation key digest>" in the managed directory
  // as a database-backed project.
  [[nodiscard]] Result<ProjectMutationOutput> CreateProjectMetadata(
      const Context& ctx, const ProjectCreateInput& input) const;

  // Renames and re-describes an active, writable project.
  [[nodiscard]] Result<ProjectMutationOutput> UpdateProjectMetadata(
      const Context& ctx, const ProjectUpdateInput& input) const;

 private:
  std::shared_ptr<const ProjectServiceCore> core_;
};

// The summary of a registry row, its version token set.
[[nodiscard]] ProjectSummary ProjectMetadataSummary(
    const repository::projects::WorkspaceProjectModel& row);

}  // namespace pluvo::service::projects
