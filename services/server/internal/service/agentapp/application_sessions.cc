// Session use cases: every session and run operation of the UI, the bot bridge and the
// approvals' run guard, with the account and write checks and the UI's records.
#include "packages/agent/errors.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;

// Carries a request through the project or account checks, then to the coordinator, and turns the
// stored session into the record its caller reads. Plain session methods hand coordinator errors
// on as they are, while those returning summaries or statuses map them through
// TranslateSessionError. Summary feeds BaseStatus, which SessionStatus and CancelSessionRun then
// extend. Cancelling, archiving and deleting take message_mu_ before they change anything. What
// this instance does not hold, such as a run executing elsewhere, is asked for through Relay.
const Error& ErrAgentSessionNotFound() { return sessions::ErrAgentSessionNotFound(); }

namespace {

// Compared with a session's stored last_message, so it must stay equal to the text recorded for a
// user's stop; otherwise the stopped text and the "user" stop reason both disappear.
constexpr std::string_view kRunStoppedByUserMessage = "agent.run.stopped_by_user";

// Puts the error callers test for in front and keeps the cause as text. No error passes through as
// no error, and an unlisted error comes back unchanged.
Error TranslateSessionError(const Error& err) {
  if (!err) return err;
  if (Is(err, ag::ErrNotFound())) {
    return Errorf("%w: %v", ErrAgentSessionNotFound(), err);
  }
  if (Is(err, ag::ErrProjectMismatch())) return Errorf("%w: %v", ag::ErrProjectMismatch(), err);
  // A revision conflict is reported as an active run too, so callers have one "session is busy"
  // case to handle and cannot tell the two apart except by the text.
  if (Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict())) {
    return Errorf("%w: %v", ag::ErrActiveRun(), err);
  }
  return err;
}

// A zero time gives an empty string, so a time that was never set does not show up as a date.
std::string SummaryTimeText(const Time& t) { return t.IsZero() ? "" : FormatRFC3339Nano(t); }

// Both halves are needed: a run can be cancelled with another message, and such a run keeps its
// own message and gets no stop reason.
bool StoppedByUser(const ag::Session& s) {
  return s.last_run_status.String() == ag::kRunCancelled &&
         s.last_message == kRunStoppedByUserMessage;
}

}  // namespace

// All checks use the cleaned project id, and the coordinator is reached only once account, write
// access and availability have passed. The session id and title are trimmed on the way in.
Result<ag::Session> AgentApplication::CreateSession(const Context& ctx, std::string_view project_id,
                                                    std::string_view session_id,
                                                    std::string_view title) {
  const std::string project = internal::CleanProject(project_id);
  PLUVO_TRY(RequireAccountProject(ctx, project));
  PLUVO_TRY(RequireProjectWrite(project));
  PLUVO_TRY(Available(ctx));
  return coordinator_->CreateSession(ctx,
                                     {.project_id = internal::CoordinatorProject(project),
                                      .session_id = ag::SessionID(strings::TrimSpace(session_id)),
                                      .title = strings::TrimSpaceCopy(title)});
}

Result<ag::Session> AgentApplication::Session(const Context& ctx, std::string_view project_id,
                                              std::string_view session_id) {
  const std::string project = internal::CleanProject(project_id);
  PLUVO_TRY(RequireAccountProject(ctx, project));
  PLUVO_TRY(Available(ctx));
  PLUVO_TRY(RequireAccountSession(ctx, session_id));
  PLUVO_ASSIGN_OR_RETURN(
      ag::Session session,
      coordinator_->GetSession(ctx, ag::SessionID(strings::TrimSpace(session_id))));
  // The coordinator looked the session up by id alone, so this is what refuses a session that
  // belongs to a project other than the one the caller named.
  PLUVO_TRY(session.AssertProject(internal::CoordinatorProject(project)));
  return session;
}

Result<std::vector<ag::Session>> AgentApplication::ListSessions(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view status) {
  const std::string project = internal::CleanProject(project_id);
  PLUVO_TRY(RequireAccountProject(ctx, project));
  PLUVO_TRY(Available(ctx));
  return coordinator_->ListSessions(ctx, internal::CoordinatorProject(project),
                                    ag::SessionStatus(status));
}

// Picks the first active session in the order the coordinator lists them. The bool tells "no
// active session" from a found id: an empty list gives {"", false}, which is not an error.
Result<std::pair<std::string, bool>> AgentApplication::ProjectSessionID(
    const Context& ctx, std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<ag::Session> sessions,
                         ListSessions(ctx, project_id, ag::kSessionActive));
  if (sessions.empty()) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{sessions.front().id.String(), true};
}

// An active run takes precedence over the last one: with active run r2 and last run r1, run_id is
// r2 and running is true; with no active run it is r1 and running is false.
AgentSessionSummary AgentApplication::Summary(const ag::Session& s) const {
  AgentSessionSummary out{
      .session_id = s.id.String(),
      .run_id = s.active_run_id.empty() ? s.last_run_id.String() : s.active_run_id.String(),
      .project_id = internal::UIProject(s.project_id),
      .title = s.title,
      .last_status = AgentRunUIStatus(s.last_run_status.String()),
      .last_message = StoppedByUser(s) ? "已停止。" : s.last_message,
      .updated_at = SummaryTimeText(s.updated_at),
      .archived_at = s.archived_at ? SummaryTimeText(*s.archived_at) : "",
      .running = !s.active_run_id.empty()};
  // Live activity is asked for only while a run is active, since the lookup is keyed by the active
  // run's id. Otherwise both fields keep their defaults.
  if (out.running && config_.events) {
    out.context_compacting = config_.events->ContextCompacting(s.project_id.String(), s.id.String(),
                                                               s.active_run_id.String());
    out.model_activity = config_.events->ModelActivity(s.project_id.String(), s.id.String(),
                                                       s.active_run_id.String());
  }
  return out;
}

// Starts from Summary so that a session's list entry and its status agree. Engine in use, model,
// continuation and pending requests are not filled here; the callers add what they need.
AgentSessionStatus AgentApplication::BaseStatus(const ag::Session& s) const {
  const AgentSessionSummary summary = Summary(s);
  AgentSessionStatus out{.session_id = summary.session_id,
                         .run_id = summary.run_id,
                         .running = summary.running,
                         .context_compacting = summary.context_compacting,
                         .model_activity = summary.model_activity,
                         .last_status = summary.last_status,
                         .last_message = summary.last_message,
                         .stop_reason = StoppedByUser(s) ? "user" : "",
                         .project_id = summary.project_id};
  if (s.engine_binding) {
    out.engine_id = s.engine_binding->engine_id;
    out.runtime_route = strings::TrimSpaceCopy(s.engine_binding->runtime_route);
    // A bound session always names a route: a stored route of blanks trims to empty and becomes
    // "official". An unbound session skips this block and leaves both engine fields empty.
    if (out.runtime_route.empty()) out.runtime_route = "official";
  }
  return out;
}

Result<std::vector<AgentSessionSummary>> AgentApplication::ListSessionSummaries(
    const Context& ctx, std::string_view project_id, std::string_view status) {
  Result<std::vector<ag::Session>> sessions = ListSessions(ctx, project_id, status);
  // ListSessions returns its errors raw, so they are mapped here for the UI.
  if (!sessions.ok()) return TranslateSessionError(sessions.error());
  std::vector<AgentSessionSummary> out;
  for (const ag::Session& s : *sessions) out.push_back(Summary(s));
  return out;
}

Result<std::vector<AgentSessionSummary>> AgentApplication::ListRunningSessionSummaries(
    const Context& ctx) {
  // In web mode a caller without an account is answered with not found before the coordinator is
  // asked. This error is returned as it is, not mapped to the session one.
  if (config_.web_mode && domain::AccountID(ctx).empty()) return ag::ErrNotFound();
  PLUVO_TRY(Available(ctx));
  Result<std::vector<ag::Session>> sessions = coordinator_->ListRunningSessions(ctx);
  if (!sessions.ok()) return TranslateSessionError(sessions.error());
  std::vector<AgentSessionSummary> out;
  for (const ag::Session& s : *sessions) {
    // The coordinator's list is not limited to one project. In web mode, sessions whose project
    // has no UI form are left out; outside web mode they stay in, with an empty project_id.
    if (config_.web_mode && internal::UIProject(s.project_id).empty()) continue;
    out.push_back(Summary(s));
  }
  return out;
}

// Gives provider and model as a pair, read from the execution recorded by the session's run. An
// empty pair means that nothing usable is recorded and is not an error; only a failed read is.
Result<std::pair<std::string, std::string>> AgentApplication::SessionCheckpointModel(
    const Context& ctx, const ag::Session& session) const {
  const engine::Backend backend = BackendFor(session);
  const std::pair<std::string, std::string> none;
  // The record is read by the current backend's own function, so a session unbound or bound to
  // another engine has nothing it could read.
  if (!session.engine_binding || session.engine_binding->engine_id != backend.id) return none;
  std::optional<ag::Run> run;
  const ag::RunID& id = session.active_run_id.empty() ? session.last_run_id : session.active_run_id;
  if (!id.empty()) {
    Result<ag::Run> read = coordinator_->GetRun(ctx, session.id, id);
    if (read.ok()) {
      // A missing run is not a failure: it leaves run empty so that the checkpoint below can stand
      // in. Other read errors end the lookup.
      run = *read;
    } else if (!Is(read.error(), ag::ErrNotFound())) {
      return read.error();
    }
  }
  // Also taken when the run exists but has no execution recorded yet; the checkpoint then replaces
  // it.
  if ((!run || !run->execution) && config_.read_session_checkpoint) {
    Result<ag::Run> read = config_.read_session_checkpoint(ctx, session.id.String());
    if (read.ok()) {
      run = *read;
    } else if (Is(read.error(), ag::ErrNotFound())) {
      return none;
    } else {
      return read.error();
    }
  }
  // The checkpoint was looked up by session id only, so session and project are compared before
  // its model is believed.
  if (!run || !run->execution || run->session_id != session.id ||
      run->project_id != session.project_id) {
    return none;
  }
  const ag::EngineBinding& b = *session.engine_binding;
  const ag::EngineBinding& c = run->execution->binding;
  // A model recorded under another engine session, route or configuration says nothing about the
  // present binding. instruction_digest is deliberately not among the compared fields: changed
  // instructions alone do not discard the model.
  if (c.engine_id != b.engine_id || c.session_id != b.session_id ||
      c.runtime_route != b.runtime_route || c.configuration_id != b.configuration_id) {
    return none;
  }
  if (!backend.checkpoint_model) return none;
  return backend.checkpoint_model(*run->execution);
}

// Status and error travel together: when a later step fails, the caller still gets everything
// filled in up to that point. When the session cannot be loaded, the status holds just the trimmed
// id.
std::pair<AgentSessionStatus, Error> AgentApplication::SessionStatus(const Context& ctx,
                                                                     std::string_view project_id,
                                                                     std::string_view session_id) {
  const std::string trimmed = strings::TrimSpaceCopy(session_id);
  Result<ag::Session> session = Session(ctx, project_id, session_id);
  if (!session.ok()) {
    return {AgentSessionStatus{.session_id = trimmed}, TranslateSessionError(session.error())};
  }
  // Session loads archived sessions as well, so they are turned into not found here.
  if (session->status.String() == ag::kSessionArchived) {
    return {AgentSessionStatus{.session_id = session->id.String()}, ErrAgentSessionNotFound()};
  }
  AgentSessionStatus status = BaseStatus(*session);
  status.execution_engine_id = BackendFor(*session).id;
  // Kept apart from execution_engine_id because the engine prepared for the session is the
  // preparer's answer, not the backend's.
  status.prepared_engine_id = PreparerFor(*session)->PreparedEngine(*session);
  Result<std::pair<std::string, std::string>> model = SessionCheckpointModel(ctx, *session);
  if (!model.ok()) return {status, model.error()};
  status.provider = model->first;
  status.model = model->second;
  Result<std::optional<AgentSessionContinuation>> continuation =
      ReadContinuation(status.project_id, session->id.String());
  if (!continuation.ok()) return {status, continuation.error()};
  if (*continuation) status.continued_from_session_id = (*continuation)->source_session_id;
  if (config_.events) {
    status.pending_permissions = config_.events->PendingPermissions(session->id.String());
    status.pending_interaction_ids = config_.events->PendingInteractionIDs(session->id.String());
  }
  // The relay is tried only when nothing is pending here and a run is active, so an idle session
  // or one waiting locally costs no call to another instance.
  if (status.pending_permissions.empty() && status.pending_interaction_ids.empty() &&
      !session->active_run_id.empty()) {
    // What a turn running on another instance waits for is known there.
    Result<std::optional<RelayedRunAnswer>> relayed =
        Relay(ctx, {.kind = kRelayPending,
                    .session_id = session->id.String(),
                    .run_id = session->active_run_id.String()});
    // A gone instance's turn is answered as stored until another instance recovers it.
    if (!relayed.ok() && Is(relayed.error(), ErrRunHolderGone())) return {status, Error()};
    if (!relayed.ok()) return {status, relayed.error()};
    // Two failures are possible: the relay itself, handled above, and an error carried inside the
    // answer. Without an answer the pending lists stay empty.
    if (*relayed) {
      if (Error err = ErrorOfAnswer(**relayed)) return {status, err};
      status.pending_permissions = std::move((*relayed)->pending_permissions);
      status.pending_interaction_ids = std::move((*relayed)->pending_interaction_ids);
    }
  }
  return {status, Error()};
}

AgentApplication::CancelResult AgentApplication::CancelSessionRun(const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view session_id) {
  // Held from the first load to the reload, so no other cancel, archive or delete through this
  // object's locked sections falls between the check for an active run and its cancelling.
  std::lock_guard lock(message_mu_);
  const std::string trimmed = strings::TrimSpaceCopy(session_id);
  Result<ag::Session> session = Session(ctx, project_id, session_id);
  if (!session.ok()) {
    return {.status = {.session_id = trimmed}, .err = TranslateSessionError(session.error())};
  }
  if (session->status.String() == ag::kSessionArchived) {
    return {.status = {.session_id = session->id.String()}, .err = ErrAgentSessionNotFound()};
  }
  // Nothing to cancel is a success: the current status comes back with cancelled left unset.
  if (session->active_run_id.empty()) {
    AgentSessionStatus status = BaseStatus(*session);
    status.execution_engine_id = BackendFor(*session).id;
    return {.status = status};
  }
  if (Error err = CancelAnywhere(ctx, session->id, session->active_run_id)) {
    return {.err = TranslateSessionError(err)};
  }
  // The first copy predates the cancel, so the status is built from a fresh one. If the reload
  // fails, cancelled is still true, because the cancel has already been accepted.
  Result<ag::Session> reloaded = Session(ctx, project_id, session_id);
  if (!reloaded.ok()) return {.cancelled = true, .err = TranslateSessionError(reloaded.error())};
  AgentSessionStatus status = BaseStatus(*reloaded);
  status.execution_engine_id = BackendFor(*reloaded).id;
  status.pending_permissions = PendingPermissions(reloaded->id.String());
  return {.status = status, .cancelled = true};
}

Error AgentApplication::CancelRun(const Context& ctx, std::string_view project_id,
                                  std::string_view session_id, std::string_view run_id) {
  PLUVO_TRY(RequireProjectWrite(internal::CleanProject(project_id)));
  std::lock_guard lock(message_mu_);
  // Called for its account and project checks alone; the loaded session is dropped. The run id
  // goes on as given, without being compared with the active run.
  PLUVO_TRY(Session(ctx, project_id, session_id).error());
  return CancelAnywhere(ctx, ag::SessionID(strings::TrimSpace(session_id)),
                        ag::RunID(strings::TrimSpace(run_id)));
}

Error AgentApplication::CancelAnywhere(const Context& ctx, const ag::SessionID& session,
                                       const ag::RunID& run) {
  Error err = coordinator_->CancelRun(ctx, session, run);
  // Success leaves here too, since no error is not a not-found error. Just a run the coordinator
  // does not know goes on to the relay.
  if (!Is(err, ag::ErrNotFound())) return err;
  // The run may be another instance's.
  Result<std::optional<RelayedRunAnswer>> relayed =
      Relay(ctx, {.kind = kRelayCancel, .session_id = session.String(), .run_id = run.String()});
  // Its instance is gone: the instance that recovers the run ends it as cancelled.
  if (!relayed.ok() && Is(relayed.error(), ErrRunHolderGone())) return Error();
  if (!relayed.ok()) return relayed.error();
  // Without an answer from the relay, the coordinator's own not-found error stands.
  return *relayed ? ErrorOfAnswer(**relayed) : err;
}

Result<ag::Session> AgentApplication::ArchiveSession(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view session_id) {
  const std::string project = internal::CleanProject(project_id);
  PLUVO_TRY(RequireProjectWrite(project));
  std::lock_guard lock(message_mu_);
  PLUVO_TRY(Available(ctx));
  PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, project_id, session_id));
  // Passes the stored project and session ids rather than the caller's text, which may carry
  // blanks or the UI's form of the project.
  return coordinator_->ArchiveSession(ctx, session.project_id, session.id);
}

Result<AgentSessionSummary> AgentApplication::ArchiveSessionSummary(const Context& ctx,
                                                                    std::string_view project_id,
                                                                    std::string_view session_id) {
  Result<ag::Session> session = ArchiveSession(ctx, project_id, session_id);
  if (!session.ok()) return TranslateSessionError(session.error());
  return Summary(*session);
}

Result<ag::Session> AgentApplication::RestoreSession(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view session_id) {
  // Loading comes before the write check, so a session the caller cannot reach is reported as such
  // first.
  PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, project_id, session_id));
  PLUVO_TRY(RequireProjectWrite(internal::CleanProject(project_id)));
  PLUVO_TRY(Available(ctx));
  return coordinator_->RestoreSession(ctx, session.project_id, session.id);
}

Result<AgentSessionSummary> AgentApplication::RestoreSessionSummary(const Context& ctx,
                                                                    std::string_view project_id,
                                                                    std::string_view session_id) {
  Result<ag::Session> session = RestoreSession(ctx, project_id, session_id);
  if (!session.ok()) return TranslateSessionError(session.error());
  return Summary(*session);
}

Error AgentApplication::DeleteSession(const Context& ctx, std::string_view project_id,
                                      std::string_view session_id) {
  // Loaded before the delete because the engine's cleanup below needs the record, including its
  // binding, after the stored one is gone.
  PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, project_id, session_id));
  PLUVO_TRY(RequireProjectWrite(internal::CleanProject(project_id)));
  std::lock_guard lock(message_mu_);
  PLUVO_TRY(Available(ctx));
  // A failed delete returns here, so the engine keeps its state for a session that still exists.
  PLUVO_TRY(coordinator_->DeleteSession(ctx, session.project_id, session.id));
  // What the engine keeps for the session's next run has no next run to wait for.
  if (const engine::Backend backend = BackendFor(session); backend.forget_session) {
    backend.forget_session(session);
  }
  return Error();
}

// No project is given, so access is decided by the session's account check alone.
Result<ag::Run> AgentApplication::Run(const Context& ctx, std::string_view session_id,
                                      std::string_view run_id) {
  PLUVO_TRY(RequireAccountSession(ctx, session_id));
  PLUVO_TRY(Available(ctx));
  return coordinator_->GetRun(ctx, ag::SessionID(strings::TrimSpace(session_id)),
                              ag::RunID(strings::TrimSpace(run_id)));
}

// A refused check gives an empty run with the error. Past the checks, the coordinator's pair is
// returned whole, so a run may come with an error.
std::pair<ag::Run, Error> AgentApplication::WaitRun(const Context& ctx, std::string_view session_id,
                                                    std::string_view run_id) {
  if (Error err = RequireAccountSession(ctx, session_id)) return {{}, err};
  if (Error err = Available(ctx)) return {{}, err};
  return coordinator_->WaitRun(ctx, ag::SessionID(strings::TrimSpace(session_id)),
                               ag::RunID(strings::TrimSpace(run_id)));
}

Error AgentApplication::WithRunStatus(const Context&, std::string_view session_id,
                                      std::string_view run_id, const Callback& callback) const {
  // An unavailable application is an error rather than a "not found" callback, so the guard cannot
  // mistake it for a run that does not exist.
  if (!coordinator_) return Error("guarding Agent run: application is unavailable");
  if (!callback) return Error("guarding Agent run: callback is nil");
  // The caller's context is ignored in favour of a background one, so cancelling the request does
  // not cut the guard short. The callback runs inside the coordinator's snapshot call, and its
  // error becomes the result.
  return coordinator_->WithRunSnapshot(
      Context::Background(), ag::SessionID(strings::TrimSpace(session_id)),
      ag::RunID(strings::TrimSpace(run_id)), [&](const ag::Run& run, bool found) -> Error {
        // A missing run still reaches the callback, as an empty status with false, and the
        // callback decides what that means.
        if (!found) return callback("", false);
        return callback(AgentRunGuardStatus(run.status.String()), true);
      });
}

std::vector<agentcontracts::AgentPermissionRequest> AgentApplication::PendingPermissions(
    std::string_view session_id) const {
  // Without an event source the answer is an empty list, the same as when nothing is pending.
  // Other instances are not asked here, unlike in SessionStatus.
  if (!config_.events) return {};
  return config_.events->PendingPermissions(session_id);
}

}  // namespace pluvo::service::agentapp
