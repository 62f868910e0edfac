#include "services/server/internal/service/workspacestate/service.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/service/agentapp/projection/chat_view.h"
#include "services/server/internal/service/documents/approval_effect.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/project_suspenders.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacestate/filesystem_recovery.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::resources::WorkspaceRepositories;

// The project services as the chat journals' project registry. It holds them weakly: the
// project services already hold the chat service (as their project history suspender),
// and a strong pointer back would keep both alive forever. The texts for services already
// gone are the ones the chat journals have always answered.
class ChatProjects final : public chat::ProjectEnsurer {
 public:
  explicit ChatProjects(std::weak_ptr<const projects::ProjectServices> projects)
      : projects_(std::move(projects)) {}

  Error EnsureProjectRecord(const Context& ctx, std::string_view project_id) const override {
    std::shared_ptr<const projects::ProjectServices> projects = projects_.lock();
    if (!projects) return Error("document service is nil");
    return projects->EnsureProjectRecord(ctx, project_id);
  }

  Result<std::string> ProjectDir(const Context& ctx, std::string_view project_id) const override {
    std::shared_ptr<const projects::ProjectServices> projects = projects_.lock();
    if (!projects) return Error("project directory provider is not configured");
    return projects->ProjectDir(ctx, project_id);
  }

 private:
  std::weak_ptr<const projects::ProjectServices> projects_;
};

// The document service's repositories out of the workspace's. The operation logs of older
// projects live beside the registry, on the handle the bag was built over.
documents::Repositories DocumentRepositories(const WorkspaceRepositories& repos) {
  return {.workspace = repos.workspace,
          .sections = repos.document_sections,
          .versions = repos.document_section_versions,
          .relations = repos.document_relations,
          .contents = repos.document_contents,
          .records =
              repos.db ? std::make_shared<repository::projects::DocumentRecordRepository>(repos.db)
                       : nullptr,
          .project_assets = repos.project_assets};
}

// The repositories the services cannot work without, in the order they are reported.
Error ValidateWorkspaceStateRepositories(const WorkspaceRepositories& repos) {
  if (!repos.workspace) return Error("workspace repository is nil");
  if (!repos.agent_sessions) return Error("agent session repository is nil");
  if (!repos.approvals) return Error("document tool approval repository is nil");
  if (!repos.selections) return Error("agent selection repository is nil");
  return documents::CheckRepositories(DocumentRepositories(repos));
}

// The part of start-up recovery the first request need not wait for: the directories of
// database projects, which the registry already knows.
Result<RegisteredProjectsUpkeep> Recover(const Context& ctx, const std::string& dir,
                                         const WorkspaceRepositories& repos,
                                         ProjectsDirListing* listed) {
  PLUVO_TRY(ValidateWorkspaceStateRepositories(repos));
  PLUVO_TRY(projects::RecoverProjectDeletions(ctx, dir, *repos.workspace));
  Result<RegisteredProjectsUpkeep> rest =
      RecoverUnregisteredProjects(ctx, dir, *repos.workspace, listed);
  if (!rest.ok()) return Errorf("recovering filesystem projects: %w", rest.error());
  return rest;
}

Components Compose(
    const std::string& dir, const Error& init_error, const WorkspaceRepositories& repos,
    std::shared_ptr<const projects::ProjectRecordStore> project_records,
    std::shared_ptr<const repository::agents::SessionJournalRepository> session_journals) {
  Components c;
  c.approvals = approvals::NewService(repos.approvals, init_error);
  c.selections = selections::NewService(repos.selections, init_error);
  c.projects =
      projects::NewProjectServices(dir, repos.workspace, init_error, std::move(project_records));
  c.documents =
      documents::NewService(dir, DocumentRepositories(repos), c.approvals, init_error, c.projects);
  // Weak: the document service holds the approval service as its gate.
  c.approvals->SetExecutor(
      [weak_docs = std::weak_ptr<const documents::Service>(c.documents)](
          const Context& ctx,
          const documents::DocumentToolApprovalRecord& r) -> Result<json::Value> {
        std::shared_ptr<const documents::Service> docs = weak_docs.lock();
        if (!docs) return Error("document service is closed");
        return documents::ApplyApprovalEffect(*docs, ctx, r);
      });
  // Listing and reopening count a project's documents the way the document service loads
  // them. Weak: the document service holds the project services.
  c.projects->SetProjectDocumentLoader(
      [weak_docs = std::weak_ptr<const documents::Service>(c.documents)](
          const Context& ctx,
          std::string_view project_id) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        std::shared_ptr<const documents::Service> docs = weak_docs.lock();
        if (!docs) return Error("document service is closed");
        PLUVO_ASSIGN_OR_RETURN(documents::ProjectDocuments loaded,
                               docs->LoadLocalMarkdownWorkspaceUnlocked(ctx, project_id));
        return std::move(loaded.documents);
      });
  c.chat = chat::NewService(dir, repos.agent_sessions, std::make_shared<ChatProjects>(c.projects),
                            init_error, agentapp::projection::AgentChatProjection(), RealTime(),
                            std::move(session_journals));
  c.projects->SetProjectHistorySuspender(projects::HistorySuspenderFor(c.chat));
  return c;
}

}  // namespace

// Runs the second part of the recovery on its own thread, holding the project services'
// lock exclusively, so that no project operation meets a directory half cleaned up and
// every repair follows the registry as it is by then. The thread starts at Begin (or
// at once), so that a server can first answer and then go through thousands of
// directories.
class RegisteredProjectsRecovery {
 public:
  RegisteredProjectsRecovery(std::string dir,
                             std::shared_ptr<repository::projects::WorkspaceRepository> registry,
                             std::shared_ptr<const projects::ProjectServiceCore> core,
                             RegisteredProjectsUpkeep rest)
      : dir_(std::move(dir)),
        registry_(std::move(registry)),
        core_(std::move(core)),
        rest_(std::move(rest)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  RegisteredProjectsRecovery(const RegisteredProjectsRecovery&) = delete;
  RegisteredProjectsRecovery& operator=(const RegisteredProjectsRecovery&) = delete;
  ~RegisteredProjectsRecovery() { Stop(); }

  void Begin() {
    std::lock_guard lock(mu_);
    BeginLocked();
  }

  void Await() {
    std::lock_guard lock(mu_);
    BeginLocked();
    if (thread_.joinable()) thread_.join();
  }

  // What has not begun never will.
  void Stop() {
    cancel_();
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void BeginLocked() {
    if (begun_ || stopped_) return;
    begun_ = true;
    Result<std::thread> started = StartThread<std::thread>(
        [ctx = ctx_, dir = std::move(dir_), registry = std::move(registry_),
         core = std::move(core_), rest = std::move(rest_)]() mutable {
          std::unique_lock lock(core->lock());
          Result<int> done = UpkeepRegisteredProjects(ctx, dir, *registry, std::move(rest));
          if (!done.ok() && !ctx.Done()) {
            Log().Warn("recovering filesystem projects", {{"error", done.error()}});
          }
        });
    if (!started.ok()) {
      // The projects are recovered at the next start.
      Log().Warn("recovering filesystem projects", {{"error", started.error()}});
      return;
    }
    thread_ = std::move(*started);
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;  // over what follows
  std::string dir_;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry_;
  std::shared_ptr<const projects::ProjectServiceCore> core_;
  RegisteredProjectsUpkeep rest_;
  bool begun_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

Service::Service(std::string dir, Error init_error,
                 std::shared_ptr<repository::agents::AgentSessionRepository> agent_sessions,
                 Components components, std::shared_ptr<RegisteredProjectsRecovery> recovery)
    : dir_(std::move(dir)),
      init_error_(std::move(init_error)),
      agent_sessions_(std::move(agent_sessions)),
      components_(std::move(components)),
      recovery_(std::move(recovery)) {}

void Service::BeginRecovery() const {
  if (recovery_) recovery_->Begin();
}

void Service::AwaitRecovery() const {
  if (recovery_) recovery_->Await();
}

Error Service::DeleteAgentSessionFiles(const Context& ctx, std::string_view project_id,
                                       std::string_view session_id) const {
  if (!components_.chat) return Error();
  return components_.chat->DeleteAgentSessionFiles(ctx, project_id, session_id);
}

Error Service::Close() const {
  if (recovery_) recovery_->Stop();
  std::vector<Error> errs;
  // Journal writers live below project directories; they close before anything else goes.
  if (components_.chat) errs.push_back(components_.chat->Close());
  if (components_.documents) errs.push_back(components_.documents->Close());
  return Join(errs);
}

std::shared_ptr<Service> NewService(
    const Context& ctx, std::string_view workspace_dir, Error init_error,
    const WorkspaceRepositories& repos, RecoveryStart start,
    std::shared_ptr<ProjectsDirListing> listed,
    std::shared_ptr<const projects::ProjectRecordStore> project_records,
    std::shared_ptr<const repository::agents::SessionJournalRepository> session_journals) {
  const std::string dir = workspacepaths::ResolveWorkspaceDir(workspace_dir);
  std::optional<RegisteredProjectsUpkeep> rest;
  if (project_records) {
    // The directories of a hosted deployment's projects are this instance's copies below
    // its own directory; the registry decides which projects there are.
    WorkspaceRepositories hosted = repos;
    if (hosted.workspace) {
      hosted.workspace = std::make_shared<repository::projects::WorkspaceRepository>(
          hosted.workspace->LocalizedAt(dir));
    }
    if (!init_error) init_error = ValidateWorkspaceStateRepositories(hosted);
    if (!init_error) init_error = projects::RecoverProjectDeletions(ctx, dir, *hosted.workspace);
    Components components =
        Compose(dir, init_error, hosted, std::move(project_records), std::move(session_journals));
    return std::make_shared<Service>(dir, std::move(init_error), hosted.agent_sessions,
                                     std::move(components), nullptr);
  }
  if (!init_error) {
    Result<RegisteredProjectsUpkeep> recovered = Recover(ctx, dir, repos, listed.get());
    if (recovered.ok()) {
      rest = std::move(recovered).value();
    } else {
      init_error = recovered.error();
    }
  }
  Components components = Compose(dir, init_error, repos, nullptr, std::move(session_journals));
  std::shared_ptr<RegisteredProjectsRecovery> recovery;
  if (rest) {
    recovery = std::make_shared<RegisteredProjectsRecovery>(
        dir, repos.workspace, components.projects->ProjectCore(), std::move(*rest));
    if (start == RecoveryStart::kAtOnce) recovery->Begin();
  }
  return std::make_shared<Service>(dir, std::move(init_error), repos.agent_sessions,
                                   std::move(components), std::move(recovery));
}

std::string Dir(const Service* service) { return service ? service->Dir() : std::string(); }

Error InitErr(const Service* service) {
  if (!service) return Error("workspace state service is nil");
  return service->InitErr();
}

std::shared_ptr<repository::agents::AgentSessionRepository> AgentSessionRepository(
    const Service* service) {
  return service ? service->AgentSessionRepository() : nullptr;
}

Error DeleteAgentSessionFiles(const Service* service, const Context& ctx,
                              std::string_view project_id, std::string_view session_id) {
  if (!service) return Error();
  return service->DeleteAgentSessionFiles(ctx, project_id, session_id);
}

Error Close(const Service* service) {
  if (!service) return Error();
  return service->Close();
}

}  // namespace pluvo::service::workspacestate
