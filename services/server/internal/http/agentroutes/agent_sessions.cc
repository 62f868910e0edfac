/*
 * Turns session requests into calls on the shared store and maps the results and errors to HTTP
 * answers. Project handlers first resolve the project id from the route, global handlers pass the
 * empty id, and both kinds share the private methods that do the work. Errors about a session's
 * existence, project or active run go through rule tables that are built once, while other
 * failures get a status chosen where they occur. The handlers are const and keep no state between
 * requests, so what a session is and whether it runs is known only to the store. Creating a
 * session may instead reuse a project's current one or continue an earlier one.
 */
#include "services/server/internal/http/agentroutes/agent_sessions.h"

#include "packages/base/log.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"

namespace pluvo::http::agentroutes {

namespace sessions = service::agentapp::sessions;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kSessionIDParam = "sessionId";

// On nullopt the callers return without writing anything, since this helper was handed the writer
// to answer with.
std::optional<std::string> SessionIDParam(Request& req, ResponseWriter& w) {
  return request::RequiredPathParam(req, w, kSessionIDParam, kSessionIDParam);
}

// The client sees only the fixed text; the real error is handed to Fail separately.
void InternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

// An unknown session and one of another project share one answer, so a client cannot tell from it
// that the id exists elsewhere. The rules are returned by value because the lifecycle table below
// moves them into its own list.
std::vector<response::ErrorRule> SessionScopeRules() {
  return {{{sessions::ErrAgentSessionNotFound(), sessions::ErrAgentSessionProjectMismatch()},
           {.status = 404, .message = "agent session not found"}}};
}

// A function-local static is built on first use, once even with concurrent requests, and so does
// not depend on the initialization order of other files.
const response::ErrorTable& SessionScopeTable() {
  static const response::ErrorTable table(SessionScopeRules());
  return table;
}

}  // namespace

// Uses the same table as the writer below, so the test and the 404 answer cannot drift apart.
bool IsAgentSessionScopeError(const Error& err) { return SessionScopeTable().Matches(err); }

void WriteAgentSessionScopeError(Request& req, ResponseWriter& w, const Error& err) {
  SessionScopeTable().Answer(req, w, err);
}

// Extends the scope rules with the active-run conflict, for operations that a running session
// refuses: archive, restore and delete.
void WriteAgentSessionLifecycleError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table([] {
    std::vector<response::ErrorRule> rules = {
        {sessions::ErrAgentSessionActiveRun(),
         {.status = 409, .message = "running agent session cannot be changed"}}};
    for (response::ErrorRule& rule : SessionScopeRules()) rules.push_back(std::move(rule));
    return rules;
  }());
  table.Answer(req, w, err);
}

AgentSessions NewAgentSessions(std::shared_ptr<AgentSessionOperations> store, NewIDFunc new_id) {
  return AgentSessions(std::move(store), std::move(new_id));
}

// The receiver stays unchanged, so the returned copy is the one to register on routes. Both share
// the same store through the shared_ptr.
AgentSessions AgentSessions::WithAgentSessionFileDelete(SessionFileDeleter delete_files) const {
  AgentSessions copy = *this;
  copy.delete_files_ = std::move(delete_files);
  return copy;
}

// The no-store headers are set before anything can answer, so that they also cover error
// responses. The project list is always the active one; only the global list takes a lifecycle.
void AgentSessions::HandleListAgentSessions(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    List(req, w, *project, "active");
  }
}
void AgentSessions::HandleCreateSession(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Create(req, w, *project);
  }
}
void AgentSessions::HandlePreparePiSession(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Prepare(req, w, *project);
  }
}
void AgentSessions::HandleAgentSessionStatus(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Status(req, w, *project);
  }
}
// Cancel and create change state and set no no-store headers, unlike the reads and the prepare
// handlers.
void AgentSessions::HandleCancelAgentSession(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Cancel(req, w, *project);
  }
}

// Takes no project id and hands the store only the request context, so the store alone decides
// which sessions are listed.
void AgentSessions::HandleListRunningAgentSessions(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  Result<std::vector<AgentSessionSummary>> listed = store_->ListRunningAgentSessions(req.Context());
  if (!listed.ok()) return InternalError(req, w, listed.error());
  response::OK(req, w, AgentSessionsResponse{.sessions = std::move(*listed)});
}
void AgentSessions::HandleListGlobalAgentSessions(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  std::string lifecycle = req.Query("lifecycle");
  // A missing lifecycle means "active"; a value other than the two known ones is refused with 400
  // before the store is asked.
  if (lifecycle.empty()) lifecycle = "active";
  if (lifecycle != "active" && lifecycle != "archived") {
    response::Error(req, w, 400, "unsupported agent session lifecycle");
    return;
  }
  List(req, w, "", lifecycle);
}
void AgentSessions::HandleCreateGlobalSession(Request& req, ResponseWriter& w) const {
  Create(req, w, "");
}
void AgentSessions::HandlePrepareGlobalPiSession(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  Prepare(req, w, "");
}
void AgentSessions::HandleArchiveGlobalAgentSession(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  // The empty project id limits this to account-wide sessions; a project mismatch reported by the
  // store becomes 404.
  Result<AgentSessionSummary> summary = store_->ArchiveAgentSession(req.Context(), *session, "");
  if (!summary.ok()) return WriteAgentSessionLifecycleError(req, w, summary.error());
  response::OK(req, w, *summary);
}
void AgentSessions::HandleRestoreGlobalAgentSession(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  Result<AgentSessionSummary> summary = store_->RestoreAgentSession(req.Context(), *session, "");
  if (!summary.ok()) return WriteAgentSessionLifecycleError(req, w, summary.error());
  response::OK(req, w, *summary);
}
void AgentSessions::HandleDeleteGlobalAgentSession(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  // The record goes first. If the store refuses, for example because of an active run, the handler
  // returns here and the files stay untouched.
  if (Error err = store_->DeleteAgentSession(req.Context(), *session, "")) {
    return WriteAgentSessionLifecycleError(req, w, err);
  }
  // The deleter is optional and is set only through WithAgentSessionFileDelete.
  if (delete_files_) {
    // The session is gone either way; stray files are only worth a warning.
    if (Error err = delete_files_(req.Context(), "", *session)) {
      Log().Warn("deleting agent session files failed", {{"session_id", *session}, {"error", err}});
    }
  }
  w.WriteHeader(204);
}
void AgentSessions::HandleGlobalAgentSessionStatus(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  Status(req, w, "");
}
void AgentSessions::HandleCancelGlobalAgentSession(Request& req, ResponseWriter& w) const {
  Cancel(req, w, "");
}

// Chooses between reuse, continuation and a new session. For a project with a current session, a
// body with neither option returns that session; newSession true or a continueFromSessionId skips
// the reuse. The account-wide agent has the empty project id and so never reuses one.
void AgentSessions::Create(Request& req, ResponseWriter& w, const std::string& project_id) const {
  Result<AgentSessionRequest> body = request::DecodeOptionalJSON<AgentSessionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The project id from the body appears in this log line and nowhere else; project_id from the
  // route is what the store receives.
  Log().Debug("agent session create requested",
              {{"raw_project_id", domain::DiagnosticProjectID(body->project_id)},
               {"project_id", domain::DiagnosticProjectID(project_id)}});
  const Context& ctx = req.Context();
  if (!project_id.empty() && !body->new_session && body->continue_from_session_id.empty()) {
    Result<std::pair<std::string, bool>> current = store_->ProjectAgentSessionID(ctx, project_id);
    if (!current.ok()) return InternalError(req, w, current.error());
    // The second member tells whether the project has a current session; the first is used only
    // when it is true.
    if (current->second) {
      Log().Debug("agent session reused",
                  {{"session_id", current->first},
                   {"project_id", domain::DiagnosticProjectID(project_id)}});
      response::OK(req, w, AgentSessionResponse{.session_id = current->first});
      return;
    }
  }
  // An id is made only once reuse is ruled out. Without a generator this becomes an ordinary error
  // answered with 500, instead of a call to an empty function.
  Result<std::string> id =
      new_id_ ? new_id_("session") : Result<std::string>(Error("agent session ids unavailable"));
  if (!id.ok()) return InternalError(req, w, id.error());
  // Continuation wins over plain creation, also when newSession is set. The new id names the
  // continuing session and the body's id its source.
  if (!body->continue_from_session_id.empty()) {
    if (Error err =
            store_->ContinueAgentSession(ctx, *id, project_id, body->continue_from_session_id)) {
      response::Fail(req, w, 400, "无法续接此会话", err);
      return;
    }
    response::OK(req, w,
                 AgentSessionResponse{.session_id = *id,
                                      .continued_from_session_id = body->continue_from_session_id});
    return;
  }
  // The id is sent to the client only after the store has accepted it.
  if (Error err = store_->CreateAgentSession(ctx, *id, project_id)) {
    return InternalError(req, w, err);
  }
  Log().Debug("agent session created",
              {{"session_id", *id}, {"project_id", domain::DiagnosticProjectID(project_id)}});
  response::OK(req, w, AgentSessionResponse{.session_id = *id});
}

// Every failure of the store answers 409 here, including an unknown session, because the scope
// table is not consulted.
void AgentSessions::Prepare(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  auto [status, err] = store_->PreparePiAgentSession(req.Context(), *session, project_id);
  if (err) {
    response::Fail(req, w, 409, "无法准备此会话，请检查会话状态后重试", err);
    return;
  }
  response::OK(req, w, status);
}

void AgentSessions::Status(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  // The pair always holds a status, so err must be checked before status is used.
  auto [status, err] = store_->AgentSessionStatusForProject(req.Context(), *session, project_id);
  if (err) return WriteAgentSessionScopeError(req, w, err);
  Log().Debug("agent session status",
              {{"session_id", *session},
               {"running", status.running},
               {"last_status", status.last_status},
               {"pending_permissions", static_cast<int64_t>(status.pending_permissions.size())}});
  response::OK(req, w, status);
}

// A refused cancel answers 404 for a scope error; otherwise the client gets the status that the
// store returned with the outcome.
void AgentSessions::Cancel(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session = SessionIDParam(req, w);
  if (!session) return;
  AgentSessionOperations::CancelOutcome outcome =
      store_->CancelAgentSession(req.Context(), *session, project_id);
  if (outcome.err) return WriteAgentSessionScopeError(req, w, outcome.err);
  response::OK(req, w, outcome.status);
}

// Lifecycle is passed on unchecked, so callers must supply a valid one: the project handler uses a
// constant and the global handler validates the query first.
void AgentSessions::List(Request& req, ResponseWriter& w, const std::string& project_id,
                         std::string_view lifecycle) const {
  Result<std::vector<AgentSessionSummary>> listed =
      store_->ListAgentSessions(req.Context(), project_id, lifecycle);
  if (!listed.ok()) return InternalError(req, w, listed.error());
  response::OK(req, w, AgentSessionsResponse{.sessions = std::move(*listed)});
}

}  // namespace pluvo::http::agentroutes
