/*
 * Builds the agent application and holds the groundwork its use cases share: project naming,
 * access checks, directories, session titles and shutdown. Create validates the configuration,
 * then wires preparers and the event projector back to the application through weak pointers.
 * Background work is counted under lifecycle_mu_, and Close refuses new work, cancels what runs
 * and waits for the count to reach zero. Access checks apply in web mode and report refusals as
 * not found; AuthorizeRun ties a bridge call to the account and the active run it belongs to.
 */
#include "services/server/internal/service/agentapp/application.h"

#include <sys/stat.h>

#include <thread>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/sessions/title.h"
#include "services/server/internal/service/workspacepaths/path_names.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;

namespace internal {

// Inside this service the global project is the empty string, so both a blank result and the
// global id come out as "". CoordinatorProject turns "" back into the global id for the
// coordinator.
std::string CleanProject(std::string_view raw) {
  std::string id = domain::CleanProjectID(raw);
  return id == domain::kGlobalProjectID ? std::string() : id;
}

ag::ProjectID CoordinatorProject(std::string_view cleaned) {
  return ag::ProjectID(cleaned.empty() ? std::string(domain::kGlobalProjectID)
                                       : std::string(cleaned));
}

// Unlike CleanProject this does not normalise the id; it only maps the global project to "".
std::string UIProject(const ag::ProjectID& project) {
  return project.String() == domain::kGlobalProjectID ? std::string() : project.String();
}

}  // namespace internal

namespace {

Result<std::string> CleanAbs(std::string_view dir) {
  PLUVO_ASSIGN_OR_RETURN(std::string abs, filepath::Abs(dir));
  return filepath::Clean(abs);
}

}  // namespace

// Queued and running both show as "running". A status outside the five compared here gives "",
// which callers have to expect.
std::string AgentRunUIStatus(std::string_view status) {
  if (status == ag::kRunQueued || status == ag::kRunRunning) return "running";
  if (status == ag::kRunSucceeded) return "completed";
  if (status == ag::kRunFailed) return "failed";
  if (status == ag::kRunCancelled) return "cancelled";
  return "";
}

std::string AgentRunGuardStatus(std::string_view status) {
  // Caught before delegating, because AgentRunUIStatus has no case of its own for the waiting
  // statuses. All other statuses read the same in both functions.
  if (status == "waiting_input" || status == "waiting_approval") return "waiting";
  return AgentRunUIStatus(status);
}

AgentApplication::AgentApplication(std::shared_ptr<ag::Coordinator> coordinator,
                                   AgentApplicationConfig config)
    : coordinator_(std::move(coordinator)), config_(std::move(config)) {}

AgentApplication::~AgentApplication() {
  // Cancelling first lets a title write that is under way end early. The threads use this object
  // by raw pointer, so they are joined before any member is destroyed.
  if (shutdown_) shutdown_();
  for (std::jthread& t : title_threads_) {
    if (t.joinable()) t.join();
  }
}

Result<std::shared_ptr<AgentApplication>> AgentApplication::Create(
    std::shared_ptr<ag::Coordinator> coordinator, AgentApplicationConfig config) {
  // The required parts are checked before anything is built, so these failures leave nothing to
  // undo. The session preparer can only be checked later, once its factory has run.
  PLUVO_TRY(config.backend.Validate());
  if (!coordinator) return Error("creating Agent application: coordinator is nil");
  if (!config.workspace) return Error("creating Agent application: workspace is nil");
  if (!config.capability_resolver) {
    return Error("creating Agent application: capability resolver is nil");
  }
  if (!config.load_system_prompt) {
    return Error("creating Agent application: instruction compiler is nil");
  }
  if (!config.build_context_segments) {
    return Error("creating Agent application: context segment builder is nil");
  }
  std::string workspace = strings::TrimSpaceCopy(config.workspace_dir);
  // The configured directory wins; a blank one falls back to the workspace's own. If both are
  // blank it stays "" and is not made absolute.
  if (workspace.empty() && config.workspace->dir) {
    workspace = strings::TrimSpaceCopy(config.workspace->dir());
  }
  if (!workspace.empty()) {
    PLUVO_ASSIGN_OR_RETURN(workspace, CleanAbs(workspace));
  }
  config.workspace_dir = workspace;
  if (!config.new_id)
    config.new_id = [](std::string_view prefix) { return platform::id::RandomID(prefix); };

  std::shared_ptr<AgentApplication> app(
      new AgentApplication(std::move(coordinator), std::move(config)));
  // Derived from the background context, not from a request, so title work can outlast the message
  // that began it and ends with the application.
  auto [shutdown_ctx, cancel] = WithCancel(Context::Background());
  app->shutdown_ctx_ = shutdown_ctx;
  app->shutdown_ = cancel;

  // The preparers call back into the application only while it lives.
  std::weak_ptr<AgentApplication> weak = app;
  // The application owns the preparers and these callbacks are handed to them; a shared pointer
  // here would form a cycle and keep the application alive for good.
  engine::SessionPreparationDependencies deps{
      .session_directory = [weak](std::string_view project,
                                  std::string_view session) -> Result<std::string> {
        auto self = weak.lock();
        if (!self) return Error("Agent application is unavailable");
        return self->SessionDirectory(project, session);
      },
      .load_session = [weak](const Context& ctx, std::string_view project,
                             std::string_view session) -> Result<ag::Session> {
        auto self = weak.lock();
        if (!self) return Error("Agent application is unavailable");
        return self->Session(ctx, project, session);
      },
      .load_chat = app->config_.load_chat,
      .read_session_checkpoint = app->config_.read_session_checkpoint};
  if (app->config_.backend.new_session_preparer) {
    app->preparer_ = app->config_.backend.new_session_preparer(deps);
  }
  // Only backends with a preparer factory get an entry. Sessions bound to another engine use the
  // default preparer through PreparerFor.
  for (const auto& [id, backend] : app->config_.backend.existing) {
    if (backend.new_session_preparer) app->preparers_[id] = backend.new_session_preparer(deps);
  }
  // Also catches a factory that returned null. The context already exists by now, so it is
  // cancelled before the error is returned.
  if (!app->preparer_) {
    app->shutdown_();
    return Error("creating Agent application: session preparer is nil");
  }
  // The projector is shared with the caller and may outlive the application, hence the weak
  // pointer: a late input event gets an error.
  if (app->config_.events) {
    app->config_.events->SetInputHandler([weak](const Context& ctx,
                                                const agentcontracts::AgentEvent& event,
                                                std::string_view item_id) -> Error {
      auto self = weak.lock();
      if (!self) return Error("Agent application is unavailable");
      return self->ProjectRunInput(ctx, event, item_id);
    });
  }
  return app;
}

Result<std::string> AgentApplication::NewID(std::string_view prefix) const {
  PLUVO_ASSIGN_OR_RETURN(std::string id, config_.new_id(prefix));
  return strings::TrimSpaceCopy(id);
}

Error AgentApplication::Available(const Context& ctx) const {
  if (!coordinator_) return Error("Agent application is unavailable");
  return ctx.Err();
}

// The closed check and the count share one lock, so Close cannot see zero while new work slips in.
// Each true result must be matched by exactly one EndLifecycleWork, or Close waits until its
// context ends.
bool AgentApplication::BeginLifecycleWork() {
  std::lock_guard lock(lifecycle_mu_);
  if (closed_) return false;
  ++lifecycle_work_;
  return true;
}

void AgentApplication::EndLifecycleWork() {
  std::lock_guard lock(lifecycle_mu_);
  --lifecycle_work_;
  lifecycle_cv_.notify_all();
}

// Can be called again: a second call skips the cancellation but still closes the coordinator and
// waits for remaining work.
Error AgentApplication::Close(const Context& ctx) {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (!closed_) {
      closed_ = true;
      shutdown_();
    }
  }
  // Runs without lifecycle_mu_, since work that is finishing needs that lock to lower the count.
  Error closed = coordinator_->Close(ctx);
  Error result = closed;
  {
    std::unique_lock lock(lifecycle_mu_);
    // The wait returns false only when the caller's context stops while work remains. That error
    // is then joined to the coordinator's, so neither is lost.
    if (!lifecycle_cv_.wait(lock, ctx.StopToken(), [this] { return lifecycle_work_ == 0; })) {
      result = Join(closed, ctx.Err());
    }
  }
  // Plans and events are cleared even when closing failed or the wait was cut short.
  if (config_.run_plans) config_.run_plans->Clear();
  if (config_.events) config_.events->Clear();
  return result;
}

Error AgentApplication::RequireAccountProject(const Context& ctx,
                                              std::string_view project_id) const {
  if (!config_.web_mode) return Error();
  const std::string account = domain::AccountID(ctx);
  const std::string project = internal::CleanProject(project_id);
  // The global project cleans to "", so in web mode it is refused here. A missing account or a
  // missing check is refused too.
  if (account.empty() || project.empty() || !config_.require_account_project) {
    return ag::ErrNotFound();
  }
  // The hook's own error is replaced, so a project of another account looks the same as one that
  // does not exist.
  if (config_.require_account_project(account, project)) return ag::ErrNotFound();
  return Error();
}

Error AgentApplication::RequireAccountSession(const Context& ctx,
                                              std::string_view session_id) const {
  if (!config_.web_mode) return Error();
  if (domain::AccountID(ctx).empty() || !config_.message_receipts) return ag::ErrNotFound();
  return config_.message_receipts->RequireAccount(ctx, session_id);
}

// Without a hook every write is allowed. The global project reaches the hook as "".
Error AgentApplication::RequireProjectWrite(std::string_view project_id) const {
  if (!config_.require_project_write) return Error();
  const std::string project = project_id == domain::kGlobalProjectID ? "" : std::string(project_id);
  return config_.require_project_write(project);
}

engine::Backend AgentApplication::BackendFor(const ag::Session& session) const {
  if (!session.engine_binding) return config_.backend;
  return config_.backend.ForEngine(session.engine_binding->engine_id);
}

// Falls back to the default preparer when the session has no engine binding, or when its engine
// has no entry or a null one.
std::shared_ptr<engine::SessionPreparer> AgentApplication::PreparerFor(
    const ag::Session& session) const {
  if (session.engine_binding) {
    auto it = preparers_.find(session.engine_binding->engine_id);
    if (it != preparers_.end() && it->second) return it->second;
  }
  return preparer_;
}

// Expects an id already cleaned: "" means the workspace itself, while the raw global id would be
// looked up as a registered project.
Result<std::string> AgentApplication::ProjectDir(std::string_view project_id) const {
  if (project_id.empty()) return config_.workspace_dir;
  if (!config_.workspace->project_dir) return Error("当前项目目录不可用");
  Result<std::string> dir = config_.workspace->project_dir(project_id);
  if (!dir.ok()) return Errorf("当前项目目录不可用: %w", dir.error());
  if (strings::TrimSpace(*dir).empty()) return Error("当前项目目录不可用");
  return CleanAbs(strings::TrimSpace(*dir));
}

Result<std::string> AgentApplication::SessionDirectory(std::string_view project_id,
                                                       std::string_view session_id) const {
  const std::string segment = workspacepaths::AssetPathSegment(session_id, "session");
  if (config_.web_mode) {
    if (!config_.message_receipts) return Error("agent session store is unavailable");
    // A failed lookup stops here and does not fall through to the layout below, which is not
    // separated by account. Only a session without an owner continues there.
    PLUVO_ASSIGN_OR_RETURN(std::string owner, config_.message_receipts->SessionAccount(
                                                  Context::Background(), session_id));
    if (!owner.empty()) {
      // The account id is hashed, so the directory name is 64 hex digits whatever characters the
      // id contains.
      return filepath::Join(config_.workspace_dir, ".quorvel-pluvo", "accounts",
                            crypto::Sha256Hex(owner), "agent-sessions", segment);
    }
  }
  const std::string project = internal::CleanProject(project_id);
  PLUVO_ASSIGN_OR_RETURN(std::string dir, ProjectDir(project));
  // Sessions without a project share the _global folder: a segment of s1 gives
  // agent-sessions/_global/s1 under the workspace, while a project's session lies under that
  // project's directory.
  if (project.empty()) {
    return filepath::Join(config_.workspace_dir, ".quorvel-pluvo", "agent-sessions", "_global",
                          segment);
  }
  return filepath::Join(dir, ".quorvel-pluvo", "agent-sessions", segment);
}

Result<std::string> AgentApplication::WorkingDir(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view project_dir) const {
  // Web mode ignores project_dir and gives each session its own work directory, open only to the
  // server's user.
  if (config_.web_mode) {
    if (domain::AccountID(ctx).empty()) return Error("account required");
    PLUVO_ASSIGN_OR_RETURN(std::string session_dir, SessionDirectory(project_id, session_id));
    std::string work = filepath::Join(session_dir, "work");
    PLUVO_TRY(MkdirAll(work, 0700));
    return work;
  }
  if (strings::TrimSpace(project_dir).empty()) return Error("当前项目工作目录不可用");
  std::string work;
  mode_t mode = 0755;
  // All sessions of a project work in the same directory below project_dir, created with mode
  // 0755. Without a project the session gets a private one with mode 0700.
  if (!project_id.empty()) {
    work = filepath::Join(project_dir, "work");
  } else {
    PLUVO_ASSIGN_OR_RETURN(std::string session_dir, SessionDirectory(project_id, session_id));
    work = filepath::Join(session_dir, "work");
    mode = 0700;
  }
  if (Error err = MkdirAll(work, mode)) return Errorf("创建 Agent 工作目录失败: %w", err);
  return work;
}

void AgentApplication::MaybeGenerateSessionTitle(
    const ag::Session& session, const agentcontracts::AgentMessageRequest& request) {
  if (!strings::TrimSpace(session.title).empty()) return;
  std::string source = strings::TrimSpaceCopy(request.display_prompt);
  if (source.empty()) source = strings::TrimSpaceCopy(request.prompt);
  // BeginLifecycleWork comes last in the condition, so a blank source returns without having
  // raised the count.
  if (source.empty() || !BeginLifecycleWork()) return;
  // The id and the text are captured by value because the caller's session and request may be gone
  // when the thread runs.
  Result<std::jthread> thread = StartThread([this, id = session.id, source = std::move(source)] {
    const std::string title = sessions::InitialAgentSessionTitle(source);
    if (!title.empty()) {
      Result<std::pair<ag::Session, bool>> set =
          coordinator_->SetSessionTitleIfEmpty(shutdown_ctx_, id, title);
      // Failures caused by shutdown are expected and stay out of the log.
      if (!set.ok() && !Is(set.error(), ErrCanceled()) && !shutdown_ctx_.Done()) {
        Log().Debug("persisting Coordinator Agent session title failed",
                    {{"session_id", id.String()}, {"error", set.error().Message()}});
      }
    }
    // Reached with or without a title, so the count taken before the thread started is given back.
    EndLifecycleWork();
  });
  if (!thread.ok()) {
    // The session keeps its empty title; a later message tries again.
    EndLifecycleWork();
    return;
  }
  // Keeps the handle so that the destructor can join the thread.
  std::lock_guard lock(lifecycle_mu_);
  title_threads_.push_back(std::move(*thread));
}

Result<Context> AgentApplication::AuthorizeRun(const Context& ctx, std::string_view token,
                                               std::string_view session_id,
                                               std::string_view run_id) {
  // An empty token is refused up front, so it cannot match a plan whose own bridge token is empty.
  if (!config_.web_mode || token.empty() || !config_.run_plans) return ag::ErrNotFound();
  Result<engine::CoordinatorRunPlan> plan = config_.run_plans->Load(run_id);
  if (!plan.ok()) return ag::ErrNotFound();
  const agentcontracts::AgentRunRequest& request = plan->request;
  // The plan must have an owner, belong to the named session and carry the same token before its
  // account is used for anything.
  if (request.owner_account_id.empty() || request.session_id != session_id ||
      !crypto::TokenEqual(request.bridge_token, token)) {
    return ag::ErrNotFound();
  }
  Context authorized = domain::WithAccount(ctx, request.owner_account_id);
  if (plan->bind_context) authorized = plan->bind_context(authorized);
  // Loaded under the owner's context, not the caller's. The run must also be the session's active
  // one, so a finished run is refused even while its plan is still registered.
  Result<ag::Session> session = Session(authorized, request.project_id, session_id);
  if (!session.ok() || session->active_run_id.String() != run_id) return ag::ErrNotFound();
  // This error is passed on as it is, unlike the earlier refusals, which all read as not found.
  if (plan->authorize) PLUVO_TRY(plan->authorize(authorized));
  return domain::WithAccountAgentRun(
      authorized, {.session_id = std::string(session_id), .run_id = std::string(run_id)});
}

}  // namespace pluvo::service::agentapp
