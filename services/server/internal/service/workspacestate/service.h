// workspacestate::Service: the services that work on one workspace directory, built once
// from the open repositories: the project services (the project stores over one lock),
// the document service (which gets the project services), the document-tool approvals,
// the agent selection cards and the chat journals. Building it finishes interrupted
// permanent project deletions, registers project directories found below
// <workspace>/projects that have no registry row yet, and clears up after a killed
// process (filesystem_recovery.h): what lies in the directories of database projects the
// registry knows is cleared up once it is built, so that a start does not open them all.
//
//   std::shared_ptr<workspacestate::Service> state =
//       workspacestate::NewService(ctx, paths.root, Error(), repos);
//   if (Error err = state->InitErr()) return err;           // the database module fails
//   auto store = state->Projects()->ForAccount(domain::AccountID(ctx));
//
// It never fails to build: the first problem becomes its initialisation error, which each
// of the five services reports on every call. Free functions answer for a caller whose
// pointer may be null.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/service/approvals/service.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/projects/project_services.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::service::workspacestate {

// The directories of the registry's database projects, cleaned up on a thread of their own
// once the workspace is composed (service.cc).
class RegisteredProjectsRecovery;
// The projects directory listed ahead of the recovery (filesystem_recovery.h).
class ProjectsDirListing;

// The five services of a workspace; any may be absent.
struct Components {
  std::shared_ptr<projects::ProjectServices> projects;
  std::shared_ptr<documents::Service> documents;
  std::shared_ptr<approvals::Service> approvals;
  std::shared_ptr<selections::Service> selections;
  std::shared_ptr<chat::Service> chat;
};

class Service {
 public:
  // Holds what it is given; NewService is how a workspace gets one.
  Service(std::string dir, Error init_error,
          std::shared_ptr<repository::agents::AgentSessionRepository> agent_sessions,
          Components components, std::shared_ptr<RegisteredProjectsRecovery> recovery = nullptr);

  const std::shared_ptr<projects::ProjectServices>& Projects() const {
    return components_.projects;
  }
  const std::shared_ptr<documents::Service>& Documents() const { return components_.documents; }
  const std::shared_ptr<approvals::Service>& Approvals() const { return components_.approvals; }
  const std::shared_ptr<selections::Service>& Selections() const { return components_.selections; }
  const std::shared_ptr<chat::Service>& Chat() const { return components_.chat; }

  // Resolved like a configured workspace directory.
  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::agents::AgentSessionRepository>& AgentSessionRepository()
      const {
    return agent_sessions_;
  }

  // The chat service's removal of a session's files; nothing without a chat service.
  [[nodiscard]] Error DeleteAgentSessionFiles(const Context& ctx, std::string_view project_id,
                                              std::string_view session_id) const;

  // Starts cleaning up the directories of the registry's database projects after a killed
  // process (filesystem_recovery.h) on a thread of its own, holding the project services'
  // lock, unless it has started or the service is closed; NewService starts it unless told
  // to wait for this call.
  void BeginRecovery() const;

  // Begins that clean-up if need be and returns once it is done; at once when there is
  // nothing to do.
  void AwaitRecovery() const;

  // Stops that clean-up, closes the chat service (its open journal writers) first, then the
  // document service; both are tried and their errors joined.
  [[nodiscard]] Error Close() const;

 private:
  std::string dir_;
  Error init_error_;
  std::shared_ptr<repository::agents::AgentSessionRepository> agent_sessions_;
  Components components_;
  std::shared_ptr<RegisteredProjectsRecovery> recovery_;
};

// When the clean-up of the registry's database projects begins: as soon as the service is
// built, or at BeginRecovery (a server's, once it answers, as nothing it answers waits for
// it but the project operations that the clean-up's lock holds back).
enum class RecoveryStart { kAtOnce, kOnBegin };

// Never null. Unless init_error is given, in this order: checks that the repositories
// are there (each missing one has its own text), finishes pending project deletions, and
// registers project directories found on disk ("recovering filesystem projects: %w" when
// that fails); the first failure becomes the initialisation error. The services are
// always composed, with that error. listed is the projects directory's listing when it was
// begun ahead (see ProjectsDirListing); without, the recovery lists it itself.
//
// With project_records (a hosted deployment on PostgreSQL) the workspace is the whole
// database: every project of the registry is this workspace's, its directories read as
// below workspace_dir (WorkspaceRepository::LocalizedAt), manifests and operation records
// are kept in the database, and directories found on disk are never registered, since
// another instance may have deleted their projects. With session_journals the chat
// service keeps its journals and plain histories there instead of in files.
[[nodiscard]] std::shared_ptr<Service> NewService(
    const Context& ctx, std::string_view workspace_dir, Error init_error,
    const repository::resources::WorkspaceRepositories& repos,
    RecoveryStart start = RecoveryStart::kAtOnce,
    std::shared_ptr<ProjectsDirListing> listed = nullptr,
    std::shared_ptr<const projects::ProjectRecordStore> project_records = nullptr,
    std::shared_ptr<const repository::agents::SessionJournalRepository> session_journals = nullptr);

// For a caller that may hold no service: Dir gives "", InitErr "workspace state service is
// nil", AgentSessionRepository null; DeleteAgentSessionFiles and Close do nothing.
[[nodiscard]] std::string Dir(const Service* service);
[[nodiscard]] Error InitErr(const Service* service);
[[nodiscard]] std::shared_ptr<repository::agents::AgentSessionRepository> AgentSessionRepository(
    const Service* service);
[[nodiscard]] Error DeleteAgentSessionFiles(const Service* service, const Context& ctx,
                                            std::string_view project_id,
                                            std::string_view session_id);
[[nodiscard]] Error Close(const Service* service);

}  // namespace pluvo::service::workspacestate
