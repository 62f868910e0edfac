// The project operations the project endpoints call, as interfaces the project services
// implement themselves, so that the endpoints' tests can answer in a service's place: the
// lifecycle (LifecycleService), the metadata card (ProjectMetadataOperations), the
// configuration (ProjectConfigService) and the brief (ProjectBriefService). StoreForAccount
// is the service's ForAccount as a store: a copy that sees only the account's projects.
//
//   std::shared_ptr<ProjectLifecycleStore> store = std::make_shared<LifecycleService>(lifecycle);
//   std::shared_ptr<ProjectLifecycleStore> mine = store->StoreForAccount(account_id);
//   PLUVO_ASSIGN_OR_RETURN(ProjectChange change, mine->ArchiveProject(ctx, id));
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/lifecycle_records.h"
#include "services/server/internal/service/projects/metadata_records.h"
#include "services/server/internal/service/projects/project.h"
#include "services/server/internal/service/projects/project_brief.h"
#include "services/server/internal/service/projects/project_config.h"

namespace pluvo::service::projects {

// Create, rename, archive, trash, restore and delete for good; list. A ProjectChange whose
// changed flag is false means there was no such project (or nothing to do); the record is
// then empty.
class ProjectLifecycleStore {
 public:
  virtual ~ProjectLifecycleStore() = default;

  [[nodiscard]] virtual Result<ProjectChange> ArchiveProject(const Context& ctx,
                                                             std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<Project> CreateProject(
      const Context& ctx, std::string_view project_id,
      const CreateWorkspaceProjectRequest& request) const = 0;
  // Moves the project to the trash.
  [[nodiscard]] virtual Result<ProjectChange> DeleteProject(const Context& ctx,
                                                            std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<ProjectList> ListProjects(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<ProjectList> ListProjectsByStatus(const Context& ctx,
                                                                 std::string_view status) const = 0;
  // The listing of the trimmed status (ListProjects when blank) encoded, its server paths
  // left out when asked (LeaveOutServerPaths). This one encodes the listing each time; a
  // store that keeps the encoding answers it again.
  [[nodiscard]] virtual Result<EncodedProjectList> ListProjectsJSON(
      const Context& ctx, std::string_view status, bool without_server_paths) const;
  [[nodiscard]] virtual Result<ProjectChange> PermanentlyDeleteProject(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<ProjectChange> RestoreProject(const Context& ctx,
                                                             std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<ProjectChange> UpdateProject(
      const Context& ctx, std::string_view project_id,
      const UpdateWorkspaceProjectRequest& request) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectLifecycleStore> StoreForAccount(
      std::string_view account_id) const = 0;
};

// The metadata card of one project.
class ProjectMetadataStore {
 public:
  virtual ~ProjectMetadataStore() = default;

  // The record-not-found error of the registry when there is no such project.
  [[nodiscard]] virtual Result<ProjectSummary> GetProjectMetadata(
      const Context& ctx, std::string_view project_id) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectMetadataStore> StoreForAccount(
      std::string_view account_id) const = 0;
};

class ProjectConfigStore {
 public:
  virtual ~ProjectConfigStore() = default;

  [[nodiscard]] virtual Result<ProjectConfig> LoadProjectConfig(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<ProjectConfigMutationResult> SaveProjectConfigPatchInput(
      const Context& ctx, std::string_view project_id,
      const ProjectConfigPatchInput& patch) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectConfigStore> StoreForAccount(
      std::string_view account_id) const = 0;
};

class ProjectBriefStore {
 public:
  virtual ~ProjectBriefStore() = default;

  [[nodiscard]] virtual Result<ProjectBrief> LoadProjectBrief(
      const Context& ctx, std::string_view project_id) const = 0;
  // Takes the masked fields of brief and answers the brief as saved.
  [[nodiscard]] virtual Result<ProjectBrief> SaveProjectBrief(
      const Context& ctx, std::string_view project_id, const ProjectBrief& brief,
      const ProjectBriefUpdateMask& mask) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectBriefStore> StoreForAccount(
      std::string_view account_id) const = 0;
};

}  // namespace pluvo::service::projects
