// projects::ProjectServices: the project services of one workspace, built together over
// one registry and one lock: the project lifecycle and, over the same lock and registry,
// the metadata, configuration, brief and reopening operations, with account-bound copies
// of all of them; and the project directories and registrations the chat journals use.
// The workspace state builds and owns it and hands it to the document service.
//
//   auto projects = projects::NewProjectServices(dir, repos.workspace, init_error);
//   projects->SetProjectHistorySuspender(projects::HistorySuspenderFor(chat));
//   projects->SetProjectDocumentLoader(loader);  // the document service's loading
//   std::shared_ptr<const projects::ProjectServices> mine = projects->ForAccount(account_id);
//   PLUVO_ASSIGN_OR_RETURN(projects::Project p, mine->Lifecycle().CreateProject(ctx, "", req));
//
// It never fails to build: a problem becomes its initialisation error, which every
// operation returns first. One reader-writer lock serialises the project operations of
// the workspace; every account-bound copy shares it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/project_service_core.h"
#include "services/server/internal/service/projects/project_suspenders.h"
#include "services/server/internal/service/projects/reopen.h"

namespace pluvo::service::projects {

class ProjectServices {
 public:
  // Without an initialisation error and without a registry the initialisation error
  // becomes "workspace repository is nil". The directory is resolved like a configured
  // workspace directory. With records, manifests and operation records are kept there
  // rather than as files (project_record_store.h).
  ProjectServices(std::string_view workspace_dir,
                  std::shared_ptr<repository::projects::WorkspaceRepository> workspace,
                  Error init_error, std::shared_ptr<const ProjectRecordStore> records = nullptr);

  // A copy bound to the trimmed account id: the same lock and initialisation error; the
  // registry and every project store limited to the account's rows.
  [[nodiscard]] std::shared_ptr<const ProjectServices> ForAccount(
      std::string_view account_id) const;

  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::string& account_id() const { return account_id_; }

  // The project stores. Each is bound to the same account as these services and offers
  // its own ForAccount.
  const LifecycleService& Lifecycle() const { return lifecycle_; }
  const ProjectMetadataOperations& Metadata() const { return metadata_; }
  const ProjectConfigService& Config() const { return config_; }
  const ProjectBriefService& Brief() const { return brief_; }
  const ProjectReopener& Reopener() const { return reopener_; }
  // What the project stores share; for further project operations over the same lock.
  const std::shared_ptr<const ProjectServiceCore>& ProjectCore() const { return core_; }

  const std::shared_ptr<repository::projects::WorkspaceRepository>& workspace_repository() const {
    return workspace_;
  }

  // Installed while the workspace is composed, before requests arrive; shared with every
  // account-bound copy, made before or after. The history suspender and the document
  // loader come from the chat and document services, which are built over these services;
  // the asset suspender comes from the asset module, which starts later.
  void SetProjectHistorySuspender(ProjectSuspender suspender);
  void SetProjectAssetSuspender(ProjectSuspender suspender);
  // Listing and reopening count a project's documents through it.
  void SetProjectDocumentLoader(ProjectDocumentLoader loader);

  // The directory of a registered project, resolved like a configured workspace
  // directory; the workspace directory for an id that cleans to nothing. "project %s is
  // not registered with projectDir" for an unknown project or one without a directory.
  // Takes the lock shared.
  [[nodiscard]] Result<std::string> ProjectDir(const Context& ctx,
                                               std::string_view project_id) const;

  // Passes for an id that cleans to nothing and for a registered project; otherwise
  // "project %s is not registered; create it with projectDir first", or "checking project
  // %s: %w" when the lookup fails. Takes the lock exclusively.
  [[nodiscard]] Error EnsureProjectRecord(const Context& ctx, std::string_view project_id) const;

 private:
  ProjectServices(const ProjectServices&) = default;

  std::string dir_;
  std::string account_id_;
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace_;
  Error init_error_;

  LifecycleService lifecycle_;
  std::shared_ptr<const ProjectServiceCore> core_;
  ProjectMetadataOperations metadata_;
  ProjectConfigService config_;
  ProjectBriefService brief_;
  ProjectReopener reopener_;
};

// Never null.
[[nodiscard]] std::shared_ptr<ProjectServices> NewProjectServices(
    std::string_view workspace_dir,
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace, Error init_error,
    std::shared_ptr<const ProjectRecordStore> records = nullptr);

}  // namespace pluvo::service::projects
