// The stores the project endpoints work on: the project lifecycle and metadata
// (ProjectStore), the project configuration (ProjectConfigStore) and the project brief
// (ProjectBriefStore). Each offers ForAccount, a copy bound to one account, and handlers
// pick their store per request with AccountStore: the bound copy when the request's
// context carries an account, else the store itself.
//
//   std::shared_ptr<ProjectStore> store = AccountStore(req, store_);
//   Result<service::projects::ProjectChange> change = store->ArchiveProject(ctx, id);
//   if (change.ok() && !change->changed) { /* 404 项目不存在 */ }
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_records.h"
#include "services/server/internal/service/projects/metadata_records.h"
#include "services/server/internal/service/projects/project.h"
#include "services/server/internal/service/projects/project_brief.h"

namespace pluvo::http::projects {

// A handler group built without its store answers 500 with this error logged.
inline const Error ErrProjectStoreUnavailable =
    Sentinel("project store is unavailable", ErrorKind::kUnavailable);

// Create, rename, archive, trash, restore and delete for good; list; the metadata card.
// A ProjectChange whose changed flag is false means there was no such project (or nothing
// to do); the record is then empty.
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;

  [[nodiscard]] virtual Result<service::projects::ProjectChange> ArchiveProject(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<service::projects::Project> CreateProject(
      const Context& ctx, std::string_view project_id,
      const service::projects::CreateWorkspaceProjectRequest& request) const = 0;
  // Moves the project to the trash.
  [[nodiscard]] virtual Result<service::projects::ProjectChange> DeleteProject(
      const Context& ctx, std::string_view project_id) const = 0;
  // The record-not-found error of the registry when there is no such project.
  [[nodiscard]] virtual Result<service::projects::ProjectSummary> GetProjectMetadata(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<service::projects::ProjectList> ListProjects(
      const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<service::projects::ProjectList> ListProjectsByStatus(
      const Context& ctx, std::string_view status) const = 0;
  // The listing of the trimmed status (ListProjects when blank) encoded, its server paths
  // left out when asked (service::projects::LeaveOutServerPaths). This one encodes the
  // listing each time; a store that keeps the encoding answers it again.
  [[nodiscard]] virtual Result<service::projects::EncodedProjectList> ListProjectsJSON(
      const Context& ctx, std::string_view status, bool without_server_paths) const;
  [[nodiscard]] virtual Result<service::projects::ProjectChange> PermanentlyDeleteProject(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<service::projects::ProjectChange> RestoreProject(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<service::projects::ProjectChange> UpdateProject(
      const Context& ctx, std::string_view project_id,
      const service::projects::UpdateWorkspaceProjectRequest& request) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectStore> ForAccount(
      std::string_view account_id) const = 0;
};

class ProjectConfigStore {
 public:
  virtual ~ProjectConfigStore() = default;

  [[nodiscard]] virtual Result<service::projects::ProjectConfig> LoadProjectConfig(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<service::projects::ProjectConfigMutationResult>
  SaveProjectConfigPatchInput(const Context& ctx, std::string_view project_id,
                              const service::projects::ProjectConfigPatchInput& patch) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectConfigStore> ForAccount(
      std::string_view account_id) const = 0;
};

class ProjectBriefStore {
 public:
  virtual ~ProjectBriefStore() = default;

  [[nodiscard]] virtual Result<service::projects::ProjectBrief> LoadProjectBrief(
      const Context& ctx, std::string_view project_id) const = 0;
  // Takes the masked fields of brief and answers the brief as saved.
  [[nodiscard]] virtual Result<service::projects::ProjectBrief> SaveProjectBrief(
      const Context& ctx, std::string_view project_id, const service::projects::ProjectBrief& brief,
      const service::projects::ProjectBriefUpdateMask& mask) const = 0;

  [[nodiscard]] virtual std::shared_ptr<ProjectBriefStore> ForAccount(
      std::string_view account_id) const = 0;
};

// The store a request works on: the copy bound to the account its context carries, or
// store itself when it carries none. Null when store is null.
template <typename Store>
[[nodiscard]] std::shared_ptr<Store> AccountStore(const httpserver::Request& req,
                                                  const std::shared_ptr<Store>& store) {
  if (!store) return store;
  const std::string account_id = domain::AccountID(req.Context());
  if (account_id.empty()) return store;
  return store->ForAccount(account_id);
}

}  // namespace pluvo::http::projects
