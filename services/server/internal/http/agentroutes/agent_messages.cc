/*
 * Turns agent messages and permission or interaction decisions that arrive over HTTP into calls on
 * a message sender or a decision taker, and turns their errors into status codes and texts. Each
 * request runs the same way: route parameters first, then the JSON body, then the route's ids
 * written over the body's, then the service call. A helper that fails to get a parameter has
 * already answered, so its caller just returns. Errors go through mapping functions whose checks
 * run in order, and the first match decides the answer. A decision that succeeds is answered with
 * the session's status, a message with the sender's response.
 */
#include "services/server/internal/http/agentroutes/agent_messages.h"

#include <optional>
#include <string>

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/message_body.h"

namespace pluvo::http::agentroutes {

namespace contracts = service::agentcontracts;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace ag = pluvo::agent;
namespace agentsvc = service::agentapp;

namespace {

// Besides being an answer, kStatusInternal is the threshold in DecidePermission: a status below it
// shows the error's own text, while one at or above it is logged and hidden.
constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusConflict = 409;
constexpr int kStatusInternal = 500;
constexpr int kStatusUnavailable = 503;

// Goes out in the response next to kRouteChangeText, so a change to this string is visible to
// clients.
constexpr std::string_view kRouteChangeReason = "agent_runtime_route_change_requires_new_session";

// The status with the error's text below 500 and "internal error" (logged) above.
void AnswerStatus(Request& req, ResponseWriter& w, int status, const Error& err) {
  // A runtime missing on this machine is said as it is: nobody can fix it from the logs.
  if (const auto* missing = As<agentsvc::engine::pi::PiRuntimeMissing>(err)) {
    // The status passed in is dropped here: a missing runtime mapped to 500 by the caller still
    // goes out as 503 with its own message.
    response::Fail(req, w, kStatusUnavailable, missing->message, err);
    return;
  }
  response::ErrorFromStatus(req, w, status, err);
}

// The project of the route, or "" for the account-wide routes; nothing once answered.
std::optional<std::string> RouteProject(Request& req, ResponseWriter& w, bool project_route) {
  // An empty string inside the optional means "no project, go on"; an empty optional means
  // "already answered, stop". Callers must therefore test the optional and not the string.
  if (!project_route) return std::string();
  return request::RequiredProjectID(req, w);
}

// A decision that came after its run ended, or names a run or an interaction that is not
// there, is answered with what happened; anything else as a message's failure.
std::optional<std::pair<int, Error>> LateDecisionError(const Error& err) {
  // Both decision handlers ask this before their general mapping. The texts are fresh errors, so
  // the original cause is not carried into the answer.
  if (Is(err, ag::ErrRunTerminal())) {
    return std::pair(kStatusConflict,
                     Error("Agent 运行已结束，这个决定不再生效 / The agent run has ended; this "
                           "decision no longer applies"));
  }
  if (Is(err, agentsvc::ErrDecisionRunNotOfSession())) {
    return std::pair(kStatusConflict,
                     Error("这个决定所指的运行不属于该会话，请刷新后重试 / The decision names a "
                           "run this session does not have; refresh and try again"));
  }
  if (Is(err, agentsvc::ErrInteractionNotOpen())) {
    return std::pair(kStatusNotFound,
                     Error("没有正在等待的这个交互，它可能已被处理 / No such interaction is "
                           "waiting; it may have been answered already"));
  }
  // Not a late decision: the caller goes on to its own mapping, and nothing has been written to
  // the response yet.
  return std::nullopt;
}

// Once a decision is taken the answer is the session's status.
void AnswerSessionStatus(Request& req, ResponseWriter& w, agentsvc::AgentDecisionTaker& decisions,
                         const std::string& project_id, const std::string& session_id) {
  auto [status, err] = decisions.SessionStatus(req.Context(), project_id, session_id);
  if (err) return AnswerStatus(req, w, kStatusNotFound, err);
  response::OK(req, w, status);
}

}  // namespace

const Error& ErrAgentRuntimeUnavailable() {
  // Built once on first use and kept for the life of the process, so every caller gets a reference
  // to the same sentinel.
  static const Error err = Sentinel("agent runtime is unavailable");
  return err;
}

// Wording is tested before the sentinels. An error that matches ErrNotFound but whose text
// contains "required" gives 400, not 404, so rewording an error can change its status.
int PermissionDecisionStatus(const Error& err) {
  const std::string& text = err.Message();
  if (text.find("required") != std::string::npos || text.find("缺少") != std::string::npos) {
    return kStatusBadRequest;
  }
  // The decision names a session, run, request or option that is unknown or no longer open.
  if (Is(err, ag::ErrNotFound()) || Is(err, ag::ErrProjectMismatch()) ||
      Is(err, ag::ErrInvalidArgument()) || Is(err, ag::ErrSessionArchived()) ||
      Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict()) ||
      text.find("not found") != std::string::npos) {
    return kStatusNotFound;
  }
  // Anything unrecognised lands here, which makes DecidePermission log it and answer with a
  // generic text.
  return kStatusInternal;
}

// Returns the status together with the error to show, which may differ from the one passed in.
// Specific sentinels come first and the broad tests on kind and wording last; moving those up
// would let them take errors that have their own answer.
std::pair<int, Error> CoordinatorMessageError(const Error& err) {
  if (Is(err, agentsvc::engine::ErrAgentRuntimeRouteChanged())) {
    // Wrapping with %w keeps the sentinel recognisable, and Submit relies on that when it tests
    // the returned error.
    return {kStatusConflict,
            Errorf("%w: %s", agentsvc::engine::ErrAgentRuntimeRouteChanged(), kRouteChangeText)};
  }
  if (Is(err, agentsvc::engine::pi::ErrPiRuntimeNotInstalled())) return {kStatusUnavailable, err};
  // A missing session is a 409 here, decided before the kNotFound test further down can give 404.
  if (Is(err, ag::ErrNotFound())) return {kStatusConflict, Error("Agent 会话不存在，请刷新后重试")};
  if (Is(err, ag::ErrProjectMismatch())) {
    return {kStatusConflict, Error("Agent 会话与当前项目不匹配，请刷新后重试")};
  }
  // The application's own words for a message refused for now are the whole answer.
  if (const auto* refusal = As<agentsvc::AgentMessageRefusal>(err)) {
    // With as_sent set the refusal gives 400; otherwise it gives 409.
    return {refusal->as_sent ? kStatusBadRequest : kStatusConflict, Error(refusal->text)};
  }
  if (Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict())) {
    return {kStatusConflict, Errorf("会话或消息状态已变化，请刷新后重试：%w", err)};
  }
  if (Is(err, ag::ErrSessionArchived())) {
    return {kStatusConflict, Error("Agent 会话已归档，请恢复后重试")};
  }
  // Something the message names (an attachment of another session, or one never made) is
  // not there: the client's to mend, and the text says what.
  if (err.Kind() == ErrorKind::kNotFound) return {kStatusNotFound, err};
  // These fragments match errors that carry no sentinel or kind, so their wording is part of the
  // mapping: a text containing "缺少" gives 400 where it would otherwise end as 500.
  const std::string& text = err.Message();
  if (Is(err, ag::ErrInvalidArgument()) || err.Kind() == ErrorKind::kInvalidInput ||
      text.find("缺少") != std::string::npos || text.find("不一致") != std::string::npos ||
      text.find("不可用") != std::string::npos) {
    return {kStatusBadRequest, err};
  }
  return {kStatusInternal, err};
}

// A null sender is accepted; Submit then answers 503 to a well-formed message.
AgentMessages NewAgentMessages(std::shared_ptr<agentsvc::AgentMessageSender> sender) {
  return AgentMessages(std::move(sender));
}

AgentPermissions NewAgentPermissions(std::shared_ptr<agentsvc::AgentDecisionTaker> decisions) {
  return AgentPermissions(std::move(decisions));
}

void AgentMessages::HandleAgentMessage(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Submit(req, w, *project);
  }
}

void AgentMessages::HandleGlobalAgentMessage(Request& req, ResponseWriter& w) const {
  // The empty project id marks an account-wide message, so no project parameter is read.
  Submit(req, w, "");
}

// Shared by the project and account-wide routes. A bad body is reported as 400 even when no sender
// is set, because decoding comes before that check.
void AgentMessages::Submit(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<service::agentapp::wire::WireMessage> body =
      request::DecodeJSON<service::agentapp::wire::WireMessage>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, kStatusBadRequest, body.error());
  contracts::AgentMessageRequest message = service::agentapp::wire::FromWireMessage(*body);
  // The route names the session; a body naming another one is not obeyed.
  message.session_id = *session;
  // Overwritten even when empty, so a project named in the body has no effect on the account-wide
  // route.
  message.project_id = project_id;
  if (!sender_) return AnswerStatus(req, w, kStatusUnavailable, ErrAgentRuntimeUnavailable());
  Result<agentsvc::AgentMessageResponse> sent =
      sender_->SendMessage(req.Context(), std::move(message));
  if (!sent.ok()) {
    auto [status, shown] = CoordinatorMessageError(sent.error());
    // This case leaves before AnswerStatus because it must carry a reason code as well as a text.
    if (Is(shown, agentsvc::engine::ErrAgentRuntimeRouteChanged())) {
      response::ErrorWithReason(req, w, status, kRouteChangeReason, {}, kRouteChangeText);
      return;
    }
    return AnswerStatus(req, w, status, shown);
  }
  response::OK(req, w, *sent);
}

void AgentPermissions::HandleDecideAgentPermission(Request& req, ResponseWriter& w) const {
  DecidePermission(req, w, true);
}
void AgentPermissions::HandleDecideGlobalAgentPermission(Request& req, ResponseWriter& w) const {
  DecidePermission(req, w, false);
}
void AgentPermissions::HandleDecideAgentInteraction(Request& req, ResponseWriter& w) const {
  DecideInteraction(req, w, true);
}
void AgentPermissions::HandleDecideGlobalAgentInteraction(Request& req, ResponseWriter& w) const {
  DecideInteraction(req, w, false);
}

// With project_route false the project id is empty and no project parameter is required. All three
// ids in the body are replaced by the route's before the decision is taken.
void AgentPermissions::DecidePermission(Request& req, ResponseWriter& w, bool project_route) const {
  std::optional<std::string> project = RouteProject(req, w, project_route);
  if (!project) return;
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> request_id =
      request::RequiredPathParam(req, w, "requestId", "requestId");
  if (!request_id) return;
  Result<contracts::AgentPermissionDecisionRequest> body =
      request::DecodeJSON<contracts::AgentPermissionDecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, kStatusBadRequest, body.error());
  body->project_id = *project;
  body->session_id = *session;
  body->request_id = *request_id;
  if (!decisions_) {
    return AnswerStatus(req, w, kStatusUnavailable, ErrAgentRuntimeUnavailable());
  }
  if (Error err = decisions_->ResolvePermission(req.Context(), *body)) {
    // Must come before PermissionDecisionStatus, which does not test for ErrRunTerminal: an ended
    // run would fall through to 500 there unless its wording matched, instead of the 409 given
    // here.
    if (auto late = LateDecisionError(err)) return AnswerStatus(req, w, late->first, late->second);
    const int status = PermissionDecisionStatus(err);
    if (status < kStatusInternal) return AnswerStatus(req, w, status, err);
    // A storage or engine failure is not the client's to read.
    Log().Error("resolving Agent permission failed",
                {{"session_id", body->session_id},
                 {"project_id", domain::DiagnosticProjectID(body->project_id)},
                 {"request_id", body->request_id},
                 {"error", err.Message()}});
    return AnswerStatus(req, w, status, Error("internal error"));
  }
  AnswerSessionStatus(req, w, *decisions_, body->project_id, body->session_id);
}

// Follows the same steps as DecidePermission but maps leftover errors with
// CoordinatorMessageError. The same ErrNotFound can thus give 404 for a permission and 409 for an
// interaction.
void AgentPermissions::DecideInteraction(Request& req, ResponseWriter& w,
                                         bool project_route) const {
  std::optional<std::string> project = RouteProject(req, w, project_route);
  if (!project) return;
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> request_id =
      request::RequiredPathParam(req, w, "requestId", "requestId");
  if (!request_id) return;
  Result<contracts::AgentInteractionDecisionRequest> body =
      request::DecodeJSON<contracts::AgentInteractionDecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, kStatusBadRequest, body.error());
  body->project_id = *project;
  body->session_id = *session;
  // The route calls this parameter requestId, but for an interaction it fills interaction_id.
  body->interaction_id = *request_id;
  if (!decisions_) {
    return AnswerStatus(req, w, kStatusUnavailable, ErrAgentRuntimeUnavailable());
  }
  if (Error err = decisions_->ResolveInteraction(req.Context(), *body)) {
    // A decision that names no run is the client's fault, not the server's.
    if (err.Message().find("ids are required") != std::string::npos) {
      return AnswerStatus(req, w, kStatusBadRequest, err);
    }
    if (auto late = LateDecisionError(err)) return AnswerStatus(req, w, late->first, late->second);
    // The error shown may be a replacement with its own text, so it is passed on instead of err.
    auto [status, shown] = CoordinatorMessageError(err);
    return AnswerStatus(req, w, status, shown);
  }
  AnswerSessionStatus(req, w, *decisions_, body->project_id, body->session_id);
}

}  // namespace pluvo::http::agentroutes
