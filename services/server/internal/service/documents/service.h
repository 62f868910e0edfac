// documents::Service: the document service of one workspace. It answers the writability
// guards that the router and the agent tools run, and keeps the repositories the document
// operations will work on and the project services of the workspace (built and owned by
// the workspace state), which its account-bound copies bind to the same account.
//
//   auto projects = projects::NewProjectServices(dir, repos.workspace, init_error);
//   auto docs = documents::NewService(dir, repos.workspace, approvals, init_error,
//                                     repos.document_sections, projects);
//   std::shared_ptr<const documents::Service> mine = docs->ForAccount(account_id);
//   if (Error err = mine->RequireProjectWritable(ctx, project_id)) return err;
//
// The service never fails to build: a problem becomes its initialisation error, which
// every guard returns first.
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
#include "services/server/internal/service/projects/project_services.h"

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
          std::shared_ptr<repository::documents::DocumentSectionRepository> sections = nullptr,
          std::shared_ptr<const projects::ProjectServices> projects = nullptr);
  virtual ~Service() = default;

  // A copy bound to the trimmed account id: the same repositories, gate and
  // initialisation error; the registry and the project services limited to the account's
  // rows; no project asset repository.
  [[nodiscard]] std::shared_ptr<const Service> ForAccount(std::string_view account_id) const;

  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::string& account_id() const { return account_id_; }

  // The project services of the workspace, bound to the same account as this service
  // (their lock is the workspace's one project lock); null when none was given.
  const std::shared_ptr<const projects::ProjectServices>& Projects() const { return projects_; }

  // Collaborators installed while the workspace is composed, before requests arrive.
  void SetDocumentSectionVersionRepository(
      std::shared_ptr<repository::documents::DocumentSectionVersionRepository> repo);
  void SetDocumentContentRepository(
      std::shared_ptr<repository::documents::DocumentContentRepository> repo);
  void SetDocumentRelationRepository(
      std::shared_ptr<repository::documents::DocumentRelationRepository> repo);
  void SetProjectAssetRepository(std::shared_ptr<repository::media::ProjectAssetRepository> repo);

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
  std::shared_ptr<const projects::ProjectServices> projects_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::string_view workspace_dir,
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace,
    std::shared_ptr<ApprovalGate> approvals, Error init_error,
    std::shared_ptr<repository::documents::DocumentSectionRepository> sections = nullptr,
    std::shared_ptr<const projects::ProjectServices> projects = nullptr);

// The same answers for a caller that may hold no service: Dir gives "", InitErr "document
// service is nil" and RequireProjectWritable "project store is unavailable".
[[nodiscard]] std::string Dir(const Service* service);
[[nodiscard]] Error InitErr(const Service* service);
[[nodiscard]] Error RequireProjectWritable(const Service* service, const Context& ctx,
                                           std::string_view id);

}  // namespace pluvo::service::documents
