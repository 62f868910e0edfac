// documents::Service: the document service of one workspace. It is where the project
// stores live: it builds the project lifecycle over the registry and, over the same lock
// and registry, the metadata, configuration, brief and reopening operations, and offers
// account-bound copies of all of them. It also answers the writability guards that the
// router and the agent tools run, and the project directories the chat journals use.
//
//   auto docs = documents::NewService(dir, repos.workspace, approvals, init_error,
//                                     repos.document_sections);
//   docs->SetProjectHistorySuspender(projects::HistorySuspenderFor(chat));
//   std::shared_ptr<const documents::Service> mine = docs->ForAccount(account_id);
//   PLUVO_ASSIGN_OR_RETURN(projects::Project p, mine->Lifecycle().CreateProject(ctx, "", req));
//
// The service never fails to build: a problem becomes its initialisation error, which
// every operation returns first. One reader-writer lock serialises the project operations
// of the workspace; every account-bound copy shares it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/documents/repositories.h"
#include "services/server/internal/repository/media/repositories.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documents/approval_gate.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/project_service_core.h"
#include "services/server/internal/service/projects/project_suspenders.h"
#include "services/server/internal/service/projects/reopen.h"

namespace pluvo::service::documents {

// Every document write of a project that is not database-backed, and of the global scope.
inline const Error ErrDocumentsReadOnly = Sentinel("documents are read-only", ErrorKind::kDenied);

class Service {
 public:
  // Without an initialisation error and without a registry the initialisation error
  // becomes "workspace repository is nil". The directory is resolved like a configured
  // workspace directory.
  Service(std::string_view workspace_dir,
          std::shared_ptr<repository::projects::WorkspaceRepository> workspace,
          std::shared_ptr<ApprovalGate> approvals, Error init_error,
          std::shared_ptr<repository::documents::DocumentSectionRepository> sections = nullptr);
  virtual ~Service() = default;

  // A copy bound to the trimmed account id: the same lock, repositories, gate and
  // initialisation error; the registry and every project store limited to the account's
  // rows; no project asset repository.
  [[nodiscard]] std::shared_ptr<const Service> ForAccount(std::string_view account_id) const;

  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::string& account_id() const { return account_id_; }

  // The project stores. Each is bound to the same account as this service and offers its
  // own ForAccount.
  const projects::LifecycleService& Lifecycle() const { return lifecycle_; }
  const projects::ProjectMetadataOperations& Metadata() const { return metadata_; }
  const projects::ProjectConfigService& Config() const { return config_; }
  const projects::ProjectBriefService& Brief() const { return brief_; }
  const projects::ProjectReopener& Reopener() const { return reopener_; }
  // What the project stores share; for further project operations over the same lock.
  const std::shared_ptr<const projects::ProjectServiceCore>& ProjectCore() const { return core_; }

  // Collaborators installed while the workspace is composed, before requests arrive.
  void SetDocumentSectionVersionRepository(
      std::shared_ptr<repository::documents::DocumentSectionVersionRepository> repo);
  void SetDocumentContentRepository(
      std::shared_ptr<repository::documents::DocumentContentRepository> repo);
  void SetDocumentRelationRepository(
      std::shared_ptr<repository::documents::DocumentRelationRepository> repo);
  void SetProjectAssetRepository(std::shared_ptr<repository::media::ProjectAssetRepository> repo);
  // Shared with every account-bound copy, made before or after.
  void SetProjectHistorySuspender(projects::ProjectSuspender suspender);
  void SetProjectAssetSuspender(projects::ProjectSuspender suspender);

  const std::shared_ptr<repository::projects::WorkspaceRepository>& workspace_repository() const {
    return workspace_;
  }
  const std::shared_ptr<ApprovalGate>& approval_gate() const { return approvals_; }
  const std::shared_ptr<repository::documents::DocumentSectionRepository>& section_repository()
      const {
    return sections_;
  }
  const std::shared_ptr<repository::documents::DocumentSectionVersionRepository>&
  section_version_repository() const {
    return versions_;
  }
  const std::shared_ptr<repository::documents::DocumentContentRepository>& content_repository()
      const {
    return contents_;
  }
  const std::shared_ptr<repository::documents::DocumentRelationRepository>& relation_repository()
      const {
    return relations_;
  }
  const std::shared_ptr<repository::media::ProjectAssetRepository>& project_asset_repository()
      const {
    return assets_;
  }

  // No error when the project may be written: "project store is unavailable" without a
  // registry, then the initialisation error, then the registry's answer (no error for a
  // blank id, the record-not-found error unwrapped for an unknown one,
  // domain::ErrLegacyProjectReadOnly for a project that is not database-backed). Reads
  // only and takes no lock.
  [[nodiscard]] Error RequireProjectWritable(const Context& ctx, std::string_view id) const;

  // Workflow writes: a blank id passes like RequireProjectWritable. Any other project must
  // be writable, have documents in the database (ErrDocumentsReadOnly otherwise) and be
  // active (domain::ErrLegacyProjectReadOnly when archived or trashed).
  [[nodiscard]] Error RequireWorkflowWritable(const Context& ctx, std::string_view id) const;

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

  // Holds nothing to release.
  [[nodiscard]] virtual Error Close();

 protected:
  Service(const Service&) = default;

 private:
  std::string dir_;
  std::string account_id_;
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace_;
  std::shared_ptr<ApprovalGate> approvals_;
  Error init_error_;
  std::shared_ptr<repository::documents::DocumentSectionRepository> sections_;
  std::shared_ptr<repository::documents::DocumentSectionVersionRepository> versions_;
  std::shared_ptr<repository::documents::DocumentContentRepository> contents_;
  std::shared_ptr<repository::documents::DocumentRelationRepository> relations_;
  std::shared_ptr<repository::media::ProjectAssetRepository> assets_;

  projects::LifecycleService lifecycle_;
  std::shared_ptr<const projects::ProjectServiceCore> core_;
  projects::ProjectMetadataOperations metadata_;
  projects::ProjectConfigService config_;
  projects::ProjectBriefService brief_;
  projects::ProjectReopener reopener_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::string_view workspace_dir,
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace,
    std::shared_ptr<ApprovalGate> approvals, Error init_error,
    std::shared_ptr<repository::documents::DocumentSectionRepository> sections = nullptr);

// The same answers for a caller that may hold no service: Dir gives "", InitErr "document
// service is nil" and RequireProjectWritable "project store is unavailable".
[[nodiscard]] std::string Dir(const Service* service);
[[nodiscard]] Error InitErr(const Service* service);
[[nodiscard]] Error RequireProjectWritable(const Service* service, const Context& ctx,
                                           std::string_view id);

}  // namespace pluvo::service::documents
