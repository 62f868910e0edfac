/*
 * Puts the agent chat behind HTTP: the public handlers settle the scope, an empty project id
 * standing for the global one, and hand over to Get, Append or Clear. A read takes its state from
 * the account reader or the store, passes it through the optional projection, adds the pending
 * permissions, reports the opened session and only then answers. Handlers are const and change no
 * member, so one configured value can serve many requests.
 */
#include "services/server/internal/http/agentroutes/agent_chat.h"

#include <optional>

#include "packages/agent/errors.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/agentroutes/agent_sessions.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"

namespace pluvo::http::agentroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

void ChatInternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

// A session that is not there (any more), or not of the route's scope, is the client's to
// know, as the session's status tells it.
bool SessionMissing(const Error& err) {
  return IsAgentSessionScopeError(err) || Is(err, agent::ErrNotFound()) ||
         Is(err, agent::ErrProjectMismatch());
}

void WriteSessionMissing(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 404, "agent session not found", err);
}

// An empty result ends the request: callers return without writing more, since RequiredPathParam
// was given the writer.
std::optional<std::string> ChatSessionParam(Request& req, ResponseWriter& w) {
  return request::RequiredPathParam(req, w, "sessionId", "sessionId");
}

}  // namespace

AgentChat NewAgentChat(std::shared_ptr<AgentChatStore> store, PendingPermissionsFunc pending) {
  return AgentChat(std::move(store), std::move(pending));
}

// Changes a copy and leaves the receiver as it was, so the returned value is the one to register
// on routes. Copies share one store through the shared_ptr.
AgentChat AgentChat::WithAccountReader(AccountChatReader reader) const {
  AgentChat copy = *this;
  copy.account_reader_ = std::move(reader);
  return copy;
}

AgentChat AgentChat::WithHistoryProjection(HistoryProjectionFunc projection) const {
  AgentChat copy = *this;
  copy.projection_ = std::move(projection);
  return copy;
}

AgentChat AgentChat::WithSessionOpened(SessionOpenedFunc opened) const {
  AgentChat copy = *this;
  copy.opened_ = std::move(opened);
  return copy;
}

void AgentChat::HandleGetAgentChat(Request& req, ResponseWriter& w) const {
  // Set before the project id is checked, so that a refusal carries the no-store headers too.
  response::WriteNoStoreHeaders(w);
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    // The empty session id names no particular session; the loaded state may name one in its own
    // session_id, which Get then uses.
    Get(req, w, *project, "");
  }
}
void AgentChat::HandleGetGlobalAgentChat(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  Get(req, w, "", "");
}
void AgentChat::HandleGetAgentSessionChat(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  if (std::optional<std::string> session = ChatSessionParam(req, w)) {
    Get(req, w, *project, strings::TrimSpaceCopy(*session));
  }
}
void AgentChat::HandleGetGlobalAgentSessionChat(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (std::optional<std::string> session = ChatSessionParam(req, w)) {
    Get(req, w, "", strings::TrimSpaceCopy(*session));
  }
}

void AgentChat::Get(Request& req, ResponseWriter& w, const std::string& project_id,
                    const std::string& session_id) const {
  const Context& ctx = req.Context();
  // The account reader needs both an account in the context and a configured reader; otherwise the
  // store is asked. With neither available the error built here takes the ordinary failure path
  // below and becomes a 500.
  Result<AgentChatStateResponse> state =
      (!domain::AccountID(ctx).empty() && account_reader_)
          ? account_reader_(ctx, project_id, session_id)
      : store_ ? store_->LoadAgentChat(ctx, project_id, session_id)
               : Result<AgentChatStateResponse>(Error("agent chat history is unavailable"));
  // Must come before the general check, which would turn a missing session into a 500.
  if (!state.ok() && SessionMissing(state.error())) {
    return WriteSessionMissing(req, w, state.error());
  }
  if (!state.ok()) return ChatInternalError(req, w, state.error());
  // The projected state replaces the loaded one whole, so this runs before the pending permissions
  // are filled in. A failed projection fails the read; the unprojected state is not sent instead.
  if (projection_) {
    Result<AgentChatStateResponse> projected = projection_(ctx, *state);
    if (!projected.ok() && SessionMissing(projected.error())) {
      return WriteSessionMissing(req, w, projected.error());
    }
    if (!projected.ok()) {
      return response::Fail(req, w, 500, "无法读取会话历史", projected.error());
    }
    state = std::move(projected);
  }
  if (pending_) {
    // With a requested id of "" and a state naming "s7", the permissions of "s7" are looked up.
    const std::string& session = state->session_id.empty() ? session_id : state->session_id;
    std::vector<json::Raw> pending;
    for (const auto& request : pending_(session)) {
      Result<std::string> encoded = json::MarshalChecked(request);
      // A request that cannot be encoded is left out; the others still reach the client.
      if (encoded.ok()) pending.emplace_back(std::move(*encoded));
    }
    // Replaces whatever list the state carried, even with an empty one. Without the callback that
    // list stays.
    state->pending_permissions = std::move(pending);
  }
  const std::string& opened = state->session_id.empty() ? session_id : state->session_id;
  // Reached only after a successful load, and skipped for requests with an account or when no
  // session id is known.
  if (opened_ && !opened.empty() && domain::AccountID(ctx).empty()) {
    opened_(ctx, project_id, opened);
  }
  response::OK(req, w, *state);
}

void AgentChat::HandleAppendAgentChat(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Append(req, w, *project);
  }
}
void AgentChat::HandleAppendGlobalAgentChat(Request& req, ResponseWriter& w) const {
  Append(req, w, "");
}

void AgentChat::Append(Request& req, ResponseWriter& w, const std::string& project_id) const {
  Result<AgentChatAppendRequest> body = request::DecodeCompleteJSON<AgentChatAppendRequest>(req);
  // The body is judged before the store, so malformed JSON gets a 400 even when no store is
  // configured.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The route names the scope; a body naming another project is not obeyed.
  body->project_id = project_id;
  if (!store_) return ChatInternalError(req, w, Error("agent chat history is unavailable"));
  Result<AgentChatStateResponse> state =
      store_->AppendAgentMessages(req.Context(), project_id, *body);
  if (!state.ok()) return ChatInternalError(req, w, state.error());
  response::OK(req, w, *state);
}

void AgentChat::HandleDeleteAgentChat(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Clear(req, w, *project);
  }
}
void AgentChat::HandleDeleteGlobalAgentChat(Request& req, ResponseWriter& w) const {
  Clear(req, w, "");
}

void AgentChat::Clear(Request& req, ResponseWriter& w, const std::string& project_id) const {
  if (!store_) return ChatInternalError(req, w, Error("agent chat history is unavailable"));
  Result<AgentChatStateResponse> state = store_->ClearAgentChat(req.Context(), project_id);
  if (!state.ok()) {
    // A clear refused because of an active run goes to the session lifecycle error writer; tested
    // first, as every other store error becomes a 500.
    if (Is(state.error(), service::agentapp::sessions::ErrAgentSessionActiveRun())) {
      return WriteAgentSessionLifecycleError(req, w, state.error());
    }
    return ChatInternalError(req, w, state.error());
  }
  response::OK(req, w, *state);
}

}  // namespace pluvo::http::agentroutes
