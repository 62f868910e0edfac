/*
 * Sets up the chat service, suspends projects and deletes what a session leaves behind. Deletion
 * goes through the same stages for project, global and account sessions: open journals are
 * forgotten, then the stored rows and the cached views built from them, and last the files,
 * through a confined root. Project and global deletions hold the project's gate shared, while
 * SuspendProject holds it exclusively until its release function is called. Where both are needed,
 * the gate is taken before mu_.
 */
#include "services/server/internal/service/chat/service.h"

#include <atomic>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::chat {
namespace {

constexpr std::string_view kSessionsDirName = "agent-sessions";
constexpr std::string_view kJournalSuffix = ".jsonl";

// A session's files as names below the directory that holds them, so that removal goes
// through a confined root.
struct SessionFiles {
  std::string root;
  std::string journal;
  std::string session_dir;
};

// Gives path relative to root and refuses whatever is not strictly below it. With root /w/p,
// /w/p/a/s1 becomes a/s1, while /w/q becomes ../q and is refused. The root itself, which comes out
// as ".", is refused as well, because RemoveAll on it would take everything.
Result<std::string> BelowRoot(const std::string& root, const std::string& path) {
  Result<std::string> rel = filepath::Rel(root, path);
  if (!rel.ok() || *rel == "." || !filepath::IsLocal(*rel)) {
    return Errorf("agent session path %s is outside %s", path, root);
  }
  return std::move(rel).value();
}

Result<SessionFiles> RelativeFiles(std::string root, const std::string& journal,
                                   const std::string& session_dir) {
  SessionFiles files;
  PLUVO_ASSIGN_OR_RETURN(files.journal, BelowRoot(root, journal));
  PLUVO_ASSIGN_OR_RETURN(files.session_dir, BelowRoot(root, session_dir));
  // Moved last, because both BelowRoot calls still read root.
  files.root = std::move(root);
  return files;
}

// Where a session's journal and directory are: below the project directory for a project
// session, below the workspace for a global one.
Result<SessionFiles> LocateSessionFiles(const Context& ctx, const std::string& workspace_dir,
                                        const ProjectEnsurer* projects, const std::string& project,
                                        const std::string& session) {
  const std::string journal_name = session + std::string(kJournalSuffix);
  if (project.empty()) {
    const workspacepaths::WorkspacePaths paths{workspace_dir};
    return RelativeFiles(workspace_dir,
                         filepath::Join(paths.GlobalMetadataDir(), kSessionsDirName, journal_name),
                         paths.GlobalAgentSessionDir(session));
  }
  if (!projects) return Error("project directory provider is not configured");
  PLUVO_ASSIGN_OR_RETURN(std::string stored, projects->ProjectDir(ctx, project));
  const std::string project_dir = strings::TrimSpaceCopy(stored);
  // A blank directory is an error here, so that no path is ever resolved from it and then deleted.
  if (project_dir.empty()) return Errorf("project %s is not registered with projectDir", project);
  return RelativeFiles(workspacepaths::ResolveWorkspaceDir(project_dir),
                       filepath::Join(workspacepaths::ProjectMetadataDir(project_dir),
                                      kSessionsDirName, journal_name),
                       workspacepaths::ProjectAgentSessionDir(project_dir, session));
}

}  // namespace

Service::Service(std::string_view workspace_dir,
                 std::shared_ptr<repository::agents::AgentSessionRepository> sessions,
                 std::shared_ptr<const ProjectEnsurer> projects, Error init_error,
                 std::shared_ptr<const ChatProjection> projection, const TimeSource& time,
                 std::shared_ptr<const repository::agents::SessionJournalRepository> journals)
    : dir_(workspacepaths::ResolveWorkspaceDir(workspace_dir)),
      sessions_(std::move(sessions)),
      projects_(std::move(projects)),
      init_error_(std::move(init_error)),
      projection_(projection ? std::move(projection) : MessageOnlyChatProjection()),
      time_(time),
      journals_(std::move(journals)) {}

// Returns the one gate of a project, made on first use. The id must already be cleaned: two
// spellings of one project would get two gates, which do not exclude each other. An empty id is a
// key like any other and serves the global sessions.
std::shared_ptr<ProjectGate> Service::GateFor(const std::string& clean_project_id) {
  std::lock_guard lock(gates_mu_);
  std::shared_ptr<ProjectGate>& gate = gates_[clean_project_id];
  if (!gate) gate = std::make_shared<ProjectGate>();
  return gate;
}

// Waits for the shared holders, then closes the project's journals while no new holder can get in.
// On success the gate stays held until the caller calls the returned function.
Result<projects::ReleaseFunc> Service::SuspendProject(std::string_view project_id) {
  std::shared_ptr<ProjectGate> gate = GateFor(domain::CleanProjectID(project_id));
  gate->Lock();
  // Shared by all copies of the release function, so only the first call unlocks. A second unlock
  // could end the exclusive hold of a later suspension.
  auto released = std::make_shared<std::atomic<bool>>(false);
  projects::ReleaseFunc release([gate, released] {
    if (!released->exchange(true)) gate->Unlock();
  });
  // The project's directory may move or go: its writers and cursors must not outlive that.
  const std::string project = domain::CleanProjectID(project_id);
  Result<std::string> dir = SessionsDir(Context(), project);
  Error closed = ForgetJournals(
      [&](const std::string&, const std::string& writer_project) {
        return domain::CleanProjectID(writer_project) == project;
      },
      dir.ok() ? *dir : std::string());
  if (closed) {
    // The caller gets only the error and no release function, so the gate has to be opened here.
    release();
    return closed;
  }
  return release;
}

// Deletes a project session, or a global one when the project id is empty. Holding the gate shared
// keeps a suspension from starting until the deletion is over. Failures are collected rather than
// returned at once, so a journal that does not close or rows that do not go still leave the files
// to be tried.
Error Service::DeleteAgentSessionFiles(const Context& ctx, std::string_view project_id,
                                       std::string_view session_id) {
  const std::string project = domain::CleanProjectID(project_id);
  SharedGateHold hold(GateFor(project));
  const std::string session = domain::CleanProjectID(session_id);
  if (session.empty()) return Error("sessionID is required");

  PLUVO_ASSIGN_OR_RETURN(SessionFiles files,
                         LocateSessionFiles(ctx, dir_, projects_.get(), project, session));
  PLUVO_ASSIGN_OR_RETURN(std::string journal, JournalPath(ctx, project, session));
  std::vector<Error> errs;
  if (Error err = ForgetJournals(
          [&](const std::string& path, const std::string&) { return path == journal; },
          std::string());
      err) {
    errs.push_back(err);
  }
  // Kept apart from errs, because a failed row deletion is reported even when the directory does
  // not exist.
  Error rows;
  if (journals_) {
    // The journal of the project (or global) session; an account's goes with
    // DeleteAccountSessionFiles, as its file does.
    rows = journals_->DeleteJournal(ctx, {"", project, session});
    if (rows) errs.push_back(rows);
    std::lock_guard lock(mu_);
    ForgetDatabaseViewsLocked(
        [&](const std::string& a, const std::string& p, const std::string& s) {
          // An account's session may carry the same id; its views stay cached.
          return a.empty() && p == project && s == session;
        });
  }

  Result<ConfinedRoot> root = ConfinedRoot::Open(files.root);
  if (!root.ok()) {
    if (IsNotExist(root.error())) {
      return rows ? Errorf("deleting agent session files: %w", rows) : Error();
    }
    return Errorf("deleting agent session files: %w", root.error());
  }
  // Each removal is tried even after the other failed, so as much as possible goes.
  if (Error err = root->Remove(files.journal); err && !IsNotExist(err)) errs.push_back(err);
  // Something already missing counts as removed, so a deletion can be repeated.
  if (Error err = root->RemoveAll(files.session_dir); err && !IsNotExist(err)) {
    errs.push_back(err);
  }
  if (!errs.empty()) return Errorf("deleting agent session files: %w", Join(errs));
  return Error();
}

// Unlike DeleteAgentSessionFiles this takes no project gate and stops at the first failure, so the
// files stay in place if the journal or the rows could not be dealt with.
Error Service::DeleteAccountSessionFiles(std::string_view account_id, std::string_view session_id) {
  // Without an id the account directory's fallback segment would name every such session.
  if (strings::TrimSpaceCopy(session_id).empty()) return Error("sessionID is required");
  const std::string session_dir =
      workspacepaths::AccountAgentSessionDir(dir_, account_id, session_id);
  const std::string journal = filepath::Join(session_dir, "history.jsonl");
  PLUVO_TRY(ForgetJournals(
      [&](const std::string& path, const std::string&) { return path == journal; }, std::string()));
  if (journals_) {
    const std::string session = strings::TrimSpaceCopy(session_id);
    PLUVO_TRY(journals_->DeleteAccountJournals(Context(), account_id, session));
    std::lock_guard lock(mu_);
    ForgetDatabaseViewsLocked([&](const std::string& a, const std::string&, const std::string& s) {
      // The project is ignored: views of this account and session go whichever project they belong
      // to.
      return a == account_id && s == session;
    });
  }
  // The journal lies inside the session directory, so one RemoveAll takes both.
  PLUVO_ASSIGN_OR_RETURN(std::string rel, BelowRoot(dir_, session_dir));
  Result<ConfinedRoot> root = ConfinedRoot::Open(dir_);
  // Without a workspace directory there are no files left to delete, which counts as success.
  if (!root.ok()) return IsNotExist(root.error()) ? Error() : root.error();
  if (Error err = root->RemoveAll(rel); err && !IsNotExist(err)) return err;
  return Error();
}

std::shared_ptr<Service> NewService(
    std::string_view workspace_dir,
    std::shared_ptr<repository::agents::AgentSessionRepository> sessions,
    std::shared_ptr<const ProjectEnsurer> projects, Error init_error,
    std::shared_ptr<const ChatProjection> projection, const TimeSource& time,
    std::shared_ptr<const repository::agents::SessionJournalRepository> journals) {
  return std::make_shared<Service>(workspace_dir, std::move(sessions), std::move(projects),
                                   std::move(init_error), std::move(projection), time,
                                   std::move(journals));
}

// The returned function shares ownership of the service and so keeps it alive as long as the
// function exists. Each event is appended under a fresh Context, not that of whoever raised it.
events::PersistFunc AgentEventJournal(std::shared_ptr<Service> chat) {
  return [chat = std::move(chat)](const events::AgentEvent& event) {
    return chat->AppendAgentEvent(Context(), event);
  };
}

}  // namespace pluvo::service::chat
