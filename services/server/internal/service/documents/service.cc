#include "services/server/internal/service/documents/service.h"

#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/workspace/resolve.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

Error InitialError(Error given, const std::shared_ptr<WorkspaceRepository>& workspace) {
  if (!given && !workspace) return Error("workspace repository is nil");
  return given;
}

}  // namespace

Service::Service(std::string_view workspace_dir, std::shared_ptr<WorkspaceRepository> workspace,
                 std::shared_ptr<ApprovalGate> approvals, Error init_error,
                 std::shared_ptr<repository::documents::DocumentSectionRepository> sections,
                 std::shared_ptr<const projects::ProjectServices> projects)
    : dir_(workspace::ResolveWorkspaceDir(workspace_dir)),
      workspace_(std::move(workspace)),
      approvals_(std::move(approvals)),
      init_error_(InitialError(std::move(init_error), workspace_)),
      sections_(std::move(sections)),
      projects_(std::move(projects)) {}

std::shared_ptr<const Service> Service::ForAccount(std::string_view account_id) const {
  std::shared_ptr<Service> copy(new Service(*this));
  copy->account_id_ = strings::TrimSpaceCopy(account_id);
  if (workspace_) {
    copy->workspace_ = std::make_shared<WorkspaceRepository>(workspace_->ForAccount(account_id));
  }
  // The asset facade belongs to the unbound service only.
  copy->assets_ = nullptr;
  if (projects_) copy->projects_ = projects_->ForAccount(account_id);
  return copy;
}

void Service::SetDocumentSectionVersionRepository(
    std::shared_ptr<repository::documents::DocumentSectionVersionRepository> repo) {
  versions_ = std::move(repo);
}

void Service::SetDocumentContentRepository(
    std::shared_ptr<repository::documents::DocumentContentRepository> repo) {
  contents_ = std::move(repo);
}

void Service::SetDocumentRelationRepository(
    std::shared_ptr<repository::documents::DocumentRelationRepository> repo) {
  relations_ = std::move(repo);
}

void Service::SetProjectAssetRepository(
    std::shared_ptr<repository::media::ProjectAssetRepository> repo) {
  assets_ = std::move(repo);
}

Error Service::RequireProjectWritable(const Context& ctx, std::string_view id) const {
  if (!workspace_) return Error("project store is unavailable");
  if (init_error_) return init_error_;
  return workspace_->RequireProjectWritable(ctx, id);
}

Error Service::RequireWorkflowWritable(const Context& ctx, std::string_view id) const {
  PLUVO_TRY(RequireProjectWritable(ctx, id));
  const std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty()) return Error();
  if (!contents_) return ErrDocumentsReadOnly;
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, workspace_->GetProject(ctx, trimmed));
  if (row.status != repository::projects::kProjectStatusActive) {
    return domain::ErrLegacyProjectReadOnly;
  }
  return Error();
}

Error Service::Close() { return Error(); }

std::shared_ptr<Service> NewService(
    std::string_view workspace_dir, std::shared_ptr<WorkspaceRepository> workspace,
    std::shared_ptr<ApprovalGate> approvals, Error init_error,
    std::shared_ptr<repository::documents::DocumentSectionRepository> sections,
    std::shared_ptr<const projects::ProjectServices> projects) {
  return std::make_shared<Service>(workspace_dir, std::move(workspace), std::move(approvals),
                                   std::move(init_error), std::move(sections), std::move(projects));
}

std::string Dir(const Service* service) { return service ? service->Dir() : std::string(); }

Error InitErr(const Service* service) {
  if (!service) return Error("document service is nil");
  return service->InitErr();
}

Error RequireProjectWritable(const Service* service, const Context& ctx, std::string_view id) {
  if (!service) return Error("project store is unavailable");
  return service->RequireProjectWritable(ctx, id);
}

}  // namespace pluvo::service::documents
