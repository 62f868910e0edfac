/*
 * Builds the document service and holds what its operations lean on: the locks, the account-bound
 * copies, the write guards and the project directories. Construction keeps the first problem as an
 * initialisation error instead of failing, and the guards return it later. The guards are layered:
 * those for generation, agents and workflows lead to the database guard, which itself starts from
 * RequireProjectWritable. Account copies share the locks and decoded rows of the service they came
 * from, so a lock taken through one view holds back the others.
 */
#include "services/server/internal/service/documents/service.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/documents/decoded_documents.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

// An error the caller hands in wins; the repositories are checked only when there is none.
Error InitialError(Error given, const Repositories& repos) {
  if (given) return given;
  return CheckRepositories(repos);
}

}  // namespace

Error CheckRepositories(const Repositories& repos) {
  if (!repos.workspace) return Error("workspace repository is nil");
  if (!repos.sections) return Error("document section repository is nil");
  if (!repos.versions) return Error("document section version repository is nil");
  if (!repos.relations) return Error("document relation repository is nil");
  return Error();
}

// The mutex, the decoded rows and the project locks sit behind shared pointers so that the
// memberwise copy in ForAccount shares them. A copy with a mutex of its own would not exclude
// writers of the other views.
Service::Service(std::string_view workspace_dir, const Repositories& repos,
                 std::shared_ptr<ApprovalGate> approvals, Error init_error,
                 std::shared_ptr<const projects::ProjectServices> projects)
    : dir_(workspacepaths::ResolveWorkspaceDir(workspace_dir)),
      workspace_(repos.workspace),
      approvals_(std::move(approvals)),
      init_error_(InitialError(std::move(init_error), repos)),
      sections_(repos.sections),
      versions_(repos.versions),
      contents_(repos.contents),
      relations_(repos.relations),
      assets_(repos.project_assets),
      projects_(std::move(projects)),
      records_(repos.records),
      mu_(std::make_shared<std::shared_mutex>()),
      decoded_(std::make_shared<DecodedDocuments>()),
      project_locks_(std::make_shared<ProjectLocks>()) {}

// Runs on the caller's thread until ctx ends, so it needs a thread of its own. The first release
// comes one full interval after the call.
void Service::ReleaseUnusedDecoded(const Context& ctx) const {
  while (!ctx.WaitFor(kDecodedRelease)) {
    // The entries' many small blocks lie among the heaps' free ones: only a trim gives them
    // back to the system.
    if (decoded_->ReleaseUnused()) platform::memory::ProcessFreedMemoryReturn().WorkEnded();
  }
}

// Every lock taken here must come from this choice: mixing mu_ with the project services' lock
// would give two mutexes that do not exclude each other.
std::shared_mutex& Service::Lock() const {
  if (projects_ && projects_->ProjectCore()) return projects_->ProjectCore()->lock();
  return *mu_;
}

ProjectLock Service::ReadProject(std::string_view cleaned_id) const {
  return ProjectLock::Read(Lock(), project_locks_->For(cleaned_id));
}

ProjectLock Service::WriteProject(std::string_view cleaned_id) const {
  return ProjectLock::Write(Lock(), project_locks_->For(cleaned_id), cleaned_id);
}

ProjectLock Service::WriteProjectOrWorkspace(const Context& ctx,
                                             std::string_view cleaned_id) const {
  {
    // The check below runs with the lock already held, so its answer stays true for as long as the
    // returned lock lives.
    ProjectLock lock = WriteProject(cleaned_id);
    // A project's storage changes only under the workspace lock held exclusively.
    Result<bool> rows = ReadsDatabaseRowsUnlocked(ctx, cleaned_id);
    // A failed lookup is not reported; it falls through to the wider lock like a project without
    // database rows.
    if (rows.ok() && *rows) return lock;
  }
  // The inner scope has released the project lock by now. Asking for the workspace lock
  // exclusively while still holding it shared would deadlock. Nothing read under the first lock
  // may be relied on here, since another writer can come in between.
  return ProjectLock::Workspace(Lock());
}

std::shared_ptr<const Service> Service::ForAccount(std::string_view account_id) const {
  // The copy constructor is protected, out of reach of make_shared, hence the plain new.
  std::shared_ptr<Service> copy(new Service(*this));
  copy->account_id_ = strings::TrimSpaceCopy(account_id);
  if (workspace_) {
    copy->workspace_ = std::make_shared<WorkspaceRepository>(workspace_->ForAccount(account_id));
  }
  // The asset facade and the generation counter belong to the unbound service only.
  copy->assets_ = nullptr;
  // A counter installed on the unbound service therefore never shows up in an account copy,
  // whichever came first.
  copy->counter_ = nullptr;
  if (projects_) copy->projects_ = projects_->ForAccount(account_id);
  return copy;
}

void Service::SetGeneratedAssetCounter(std::shared_ptr<const GeneratedAssetCounter> counter) {
  counter_ = std::move(counter);
}

Error Service::RequireProjectWritable(const Context& ctx, std::string_view id) const {
  // Tested before the initialisation error, so a service built without a registry answers with
  // this text and not with "workspace repository is nil".
  if (!workspace_) return Error("project store is unavailable");
  if (init_error_) return init_error_;
  return workspace_->RequireProjectWritable(ctx, id);
}

Error Service::RequireProjectAuthoring(const Context& ctx, std::string_view id) const {
  PLUVO_TRY(RequireProjectWritable(ctx, id));
  if (strings::TrimSpace(id).empty()) return Error();
  return domain::ErrProjectWritesPending;
}

Error Service::RequireGenerationWritable(const Context& ctx, std::string_view id) const {
  // A blank id has to branch off here because RequireDatabaseDocuments refuses it. For a blank id
  // RequireProjectAuthoring ends just as RequireProjectWritable does.
  if (strings::TrimSpace(id).empty()) return RequireProjectAuthoring(ctx, id);
  return RequireDatabaseDocuments(ctx, id);
}

Error Service::RequireAgentWritable(const Context& ctx, std::string_view id) const {
  if (strings::TrimSpace(id).empty()) return RequireProjectWritable(ctx, id);
  return RequireDatabaseDocuments(ctx, id);
}

Error Service::RequireWorkflowWritable(const Context& ctx, std::string_view id) const {
  if (strings::TrimSpace(id).empty()) return RequireProjectAuthoring(ctx, id);
  return RequireDatabaseDocuments(ctx, id);
}

Error Service::RequireDatabaseDocuments(const Context& ctx, std::string_view id) const {
  return RequireDatabaseDocumentsRow(ctx, id).error();
}

Result<WorkspaceProjectModel> Service::RequireDatabaseDocumentsRow(const Context& ctx,
                                                                   std::string_view id) const {
  PLUVO_TRY(RequireProjectWritable(ctx, id));
  const std::string_view trimmed = strings::TrimSpace(id);
  // RequireProjectWritable lets a blank id through, so it is turned away here.
  if (trimmed.empty() || !contents_) return ErrDocumentsReadOnly;
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, workspace_->GetProject(ctx, trimmed));
  // The status is tested on the very row that is handed back, so the caller works with the row
  // that passed.
  if (row.status != repository::projects::kProjectStatusActive) {
    return domain::ErrLegacyProjectReadOnly;
  }
  return row;
}

Error Service::RequireAccountProject(const Context& ctx, std::string_view account_id,
                                     std::string_view project_id) const {
  // Asks the registry alone; an initialisation error does not show here.
  if (!workspace_) return Error("project store is unavailable");
  return workspace_->ForAccount(account_id).GetProject(ctx, project_id).error();
}

// The caller holds the lock. An empty result covers a missing registry, a failed lookup and a row
// without a directory alike.
std::string Service::ProjectDirUnlocked(const Context& ctx, std::string_view cleaned_id) const {
  if (cleaned_id.empty()) return dir_;
  if (!workspace_) return "";
  Result<WorkspaceProjectModel> row = workspace_->GetProject(ctx, cleaned_id);
  if (!row.ok()) return "";
  return ProjectDirOf(*row);
}

std::string Service::ProjectDirOf(const WorkspaceProjectModel& row) {
  // A blank value stays "" and is not resolved, so callers can read "" as no directory.
  if (strings::TrimSpace(row.project_dir).empty()) return "";
  return workspacepaths::ResolveWorkspaceDir(row.project_dir);
}

Result<std::string> Service::ProjectDir(const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(Lock());
  const std::string cleaned = domain::CleanProjectID(project_id);
  if (cleaned.empty()) return dir_;
  // The unlocked helper is used because this thread already holds the mutex, which must not be
  // taken twice.
  std::string dir = ProjectDirUnlocked(ctx, cleaned);
  if (dir.empty()) return Errorf("project %s is not registered with projectDir", cleaned);
  return dir;
}

Error Service::EnsureProjectRecord(const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  std::unique_lock lock(Lock());
  const std::string cleaned = domain::CleanProjectID(project_id);
  if (cleaned.empty()) return Error();
  // workspace_ needs no null test: without a registry the initialisation error is set and has
  // already returned.
  Result<bool> exists = workspace_->ProjectExists(ctx, cleaned);
  if (!exists.ok()) return Errorf("checking project %s: %w", cleaned, exists.error());
  if (!*exists) {
    return Errorf("project %s is not registered; create it with projectDir first", cleaned);
  }
  return Error();
}

Result<DocumentToolApprovalRecord> Service::CreateDocumentToolApproval(
    const Context& ctx, std::string_view project_id,
    const DocumentToolApprovalRequest& request) const {
  if (!approvals_) return ErrApprovalStoreNotConfigured;
  return approvals_->CreateDocumentToolApproval(ctx, project_id, request);
}

Result<DocumentToolApprovalRecord> Service::WaitForDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id,
    std::chrono::milliseconds poll_interval) const {
  // No lock is held during the wait, so document reads and writes go on meanwhile.
  if (!approvals_) return ErrApprovalStoreNotConfigured;
  return approvals_->WaitForDocumentToolApproval(ctx, project_id, approval_id, poll_interval);
}

Error Service::Close() { return Error(); }

std::shared_ptr<Service> NewService(std::string_view workspace_dir, const Repositories& repos,
                                    std::shared_ptr<ApprovalGate> approvals, Error init_error,
                                    std::shared_ptr<const projects::ProjectServices> projects) {
  return std::make_shared<Service>(workspace_dir, repos, std::move(approvals),
                                   std::move(init_error), std::move(projects));
}

std::string Dir(const Service* service) { return service ? service->Dir() : std::string(); }

Error InitErr(const Service* service) {
  // A null service counts as an error, so a caller cannot take it for one that started well.
  if (!service) return Error("document service is nil");
  return service->InitErr();
}

Error RequireProjectWritable(const Service* service, const Context& ctx, std::string_view id) {
  // The same text as for a service without a registry, so callers meet one answer for both.
  if (!service) return Error("project store is unavailable");
  return service->RequireProjectWritable(ctx, id);
}

}  // namespace pluvo::service::documents
