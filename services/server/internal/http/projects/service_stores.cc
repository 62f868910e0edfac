/*
 * Adapts the project services to the store interfaces that the HTTP handlers work with. Each class
 * holds its services by value and passes every call on with the arguments unchanged, returning the
 * service's Result as it is, errors included. ForAccount is the one method that builds something:
 * a new store of the same class over services bound to the account. The classes are private to
 * this source, so the three New functions at the end are the way to get one.
 */
#include "services/server/internal/http/projects/service_stores.h"

#include <string_view>
#include <utility>

namespace pluvo::http::projects {
namespace {

namespace sp = service::projects;

// Joins two services behind one interface: GetProjectMetadata goes to metadata_, and every other
// project call goes to lifecycle_. The handlers do not see the split.
class ServiceProjectStore final : public ProjectStore {
 public:
  ServiceProjectStore(sp::LifecycleService lifecycle, sp::ProjectMetadataOperations metadata)
      : lifecycle_(std::move(lifecycle)), metadata_(std::move(metadata)) {}

  Result<sp::ProjectChange> ArchiveProject(const Context& ctx,
                                           std::string_view project_id) const override {
    return lifecycle_.ArchiveProject(ctx, project_id);
  }
  Result<sp::Project> CreateProject(
      const Context& ctx, std::string_view project_id,
      const sp::CreateWorkspaceProjectRequest& request) const override {
    return lifecycle_.CreateProject(ctx, project_id, request);
  }
  Result<sp::ProjectChange> DeleteProject(const Context& ctx,
                                          std::string_view project_id) const override {
    return lifecycle_.DeleteProject(ctx, project_id);
  }
  Result<sp::ProjectSummary> GetProjectMetadata(const Context& ctx,
                                                std::string_view project_id) const override {
    return metadata_.GetProjectMetadata(ctx, project_id);
  }
  Result<sp::ProjectList> ListProjects(const Context& ctx) const override {
    return lifecycle_.ListProjects(ctx);
  }
  Result<sp::ProjectList> ListProjectsByStatus(const Context& ctx,
                                               std::string_view status) const override {
    return lifecycle_.ListProjectsByStatus(ctx, status);
  }
  Result<sp::EncodedProjectList> ListProjectsJSON(const Context& ctx, std::string_view status,
                                                  bool without_server_paths) const override {
    // Both the status and the without_server_paths flag are handed down as given; filtering and
    // encoding happen in the lifecycle service, not here.
    return lifecycle_.ListProjectsJSON(ctx, status, without_server_paths);
  }
  Result<sp::ProjectChange> PermanentlyDeleteProject(const Context& ctx,
                                                     std::string_view project_id) const override {
    return lifecycle_.PermanentlyDeleteProject(ctx, project_id);
  }
  Result<sp::ProjectChange> RestoreProject(const Context& ctx,
                                           std::string_view project_id) const override {
    return lifecycle_.RestoreProject(ctx, project_id);
  }
  Result<sp::ProjectChange> UpdateProject(
      const Context& ctx, std::string_view project_id,
      const sp::UpdateWorkspaceProjectRequest& request) const override {
    return lifecycle_.UpdateProject(ctx, project_id, request);
  }

  // Both services have to be bound. If one were copied over as it is, its calls would run without
  // the account: with metadata_ left out, the list would be limited to the account while single
  // metadata reads would not. The method is const, so the store it is called on keeps its own
  // binding and can go on serving other requests.
  std::shared_ptr<ProjectStore> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceProjectStore>(lifecycle_.ForAccount(account_id),
                                                 metadata_.ForAccount(account_id));
  }

 private:
  // The overrides are const, so they can call only const methods of these members.
  sp::LifecycleService lifecycle_;
  sp::ProjectMetadataOperations metadata_;
};

class ServiceProjectConfigStore final : public ProjectConfigStore {
 public:
  explicit ServiceProjectConfigStore(sp::ProjectConfigService configs)
      : configs_(std::move(configs)) {}

  Result<sp::ProjectConfig> LoadProjectConfig(const Context& ctx,
                                              std::string_view project_id) const override {
    return configs_.LoadProjectConfig(ctx, project_id);
  }
  Result<sp::ProjectConfigMutationResult> SaveProjectConfigPatchInput(
      const Context& ctx, std::string_view project_id,
      const sp::ProjectConfigPatchInput& patch) const override {
    // The patch is not checked or merged here; the result that comes back is the service's own.
    return configs_.SaveProjectConfigPatchInput(ctx, project_id, patch);
  }

  // Returned through the interface type, so the caller uses a bound store exactly like an unbound
  // one.
  std::shared_ptr<ProjectConfigStore> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceProjectConfigStore>(configs_.ForAccount(account_id));
  }

 private:
  sp::ProjectConfigService configs_;
};

class ServiceProjectBriefStore final : public ProjectBriefStore {
 public:
  explicit ServiceProjectBriefStore(sp::ProjectBriefService briefs) : briefs_(std::move(briefs)) {}

  Result<sp::ProjectBrief> LoadProjectBrief(const Context& ctx,
                                            std::string_view project_id) const override {
    return briefs_.LoadProjectBrief(ctx, project_id);
  }
  Result<sp::ProjectBrief> SaveProjectBrief(const Context& ctx, std::string_view project_id,
                                            const sp::ProjectBrief& brief,
                                            const sp::ProjectBriefUpdateMask& mask) const override {
    // The brief and the mask go down together, and a new override must keep passing both: the mask
    // is a separate argument, not part of the brief.
    return briefs_.SaveProjectBrief(ctx, project_id, brief, mask);
  }

  // The account id is passed on without a check, so what an empty one means is up to the service.
  std::shared_ptr<ProjectBriefStore> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceProjectBriefStore>(briefs_.ForAccount(account_id));
  }

 private:
  sp::ProjectBriefService briefs_;
};

}  // namespace

// Takes the services by value and moves them into the store: a caller can pass copies and keep its
// own, or move them in. The two functions below work the same way with one service each.
std::shared_ptr<ProjectStore> NewServiceProjectStore(sp::LifecycleService lifecycle,
                                                     sp::ProjectMetadataOperations metadata) {
  return std::make_shared<ServiceProjectStore>(std::move(lifecycle), std::move(metadata));
}

std::shared_ptr<ProjectConfigStore> NewServiceProjectConfigStore(sp::ProjectConfigService configs) {
  return std::make_shared<ServiceProjectConfigStore>(std::move(configs));
}

std::shared_ptr<ProjectBriefStore> NewServiceProjectBriefStore(sp::ProjectBriefService briefs) {
  return std::make_shared<ServiceProjectBriefStore>(std::move(briefs));
}

}  // namespace pluvo::http::projects
