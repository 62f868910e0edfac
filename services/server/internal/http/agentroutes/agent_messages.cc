#include "services/server/internal/http/agentroutes/agent_messages.h"

#include <optional>
#include <string>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/message_body.h"

namespace pluvo::http::agentroutes {

namespace contracts = service::agentcontracts;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kRouteChangeReason = "agent_runtime_route_change_requires_new_session";

// The facade's status with the error's text below 500 and "internal error" (logged) above.
void AnswerStatus(Request& req, ResponseWriter& w, int status, const Error& err) {
  // A runtime missing on this machine is said as it is: nobody can fix it from the logs.
  if (const auto* missing = As<service::agentapp::engine::pi::PiRuntimeMissing>(err)) {
    response::Fail(req, w, 503, missing->message, err);
    return;
  }
  response::ErrorFromStatus(req, w, status, err);
}

// The project of the route, or "" for the account-wide routes; nothing once answered.
std::optional<std::string> RouteProject(Request& req, ResponseWriter& w, bool project_route) {
  if (!project_route) return std::string();
  return request::RequiredProjectID(req, w);
}

}  // namespace

AgentMessages NewAgentMessages(std::shared_ptr<AgentMessageService> service) {
  return AgentMessages(std::move(service));
}

AgentPermissions NewAgentPermissions(std::shared_ptr<AgentPermissionResolver> resolver) {
  return AgentPermissions(std::move(resolver));
}

void AgentMessages::HandleAgentMessage(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Submit(req, w, *project);
  }
}

void AgentMessages::HandleGlobalAgentMessage(Request& req, ResponseWriter& w) const {
  Submit(req, w, "");
}

void AgentMessages::Submit(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<service::agentapp::wire::WireMessage> body =
      request::DecodeJSON<service::agentapp::wire::WireMessage>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  contracts::AgentMessageRequest message = service::agentapp::wire::FromWireMessage(*body);
  // The route names the session; a body naming another one is not obeyed.
  message.session_id = *session;
  message.project_id = project_id;
  if (!service_) {
    return AnswerStatus(req, w, 503, Error("agent runtime is unavailable"));
  }
  auto answer = service_->SubmitAgentMessage(req.Context(), std::move(message));
  if (answer.err) {
    if (Is(answer.err, service::agentapp::engine::ErrAgentRuntimeRouteChanged())) {
      response::ErrorWithReason(req, w, answer.status, kRouteChangeReason, {}, kRouteChangeText);
      return;
    }
    return AnswerStatus(req, w, answer.status, answer.err);
  }
  response::OK(req, w, answer.value);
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

void AgentPermissions::DecidePermission(Request& req, ResponseWriter& w, bool project_route) const {
  if (!resolver_) return AnswerStatus(req, w, 503, Error("agent runtime is unavailable"));
  std::optional<std::string> project = RouteProject(req, w, project_route);
  if (!project) return;
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> request_id =
      request::RequiredPathParam(req, w, "requestId", "requestId");
  if (!request_id) return;
  Result<contracts::AgentPermissionDecisionRequest> body =
      request::DecodeJSON<contracts::AgentPermissionDecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  body->project_id = *project;
  body->session_id = *session;
  body->request_id = *request_id;
  auto answer = resolver_->ResolveAgentPermission(req.Context(), *body);
  if (answer.err) return AnswerStatus(req, w, answer.status, answer.err);
  response::OK(req, w, answer.value);
}

void AgentPermissions::DecideInteraction(Request& req, ResponseWriter& w,
                                         bool project_route) const {
  std::optional<std::string> project = RouteProject(req, w, project_route);
  if (!project) return;
  auto* interactions = dynamic_cast<AgentInteractionResolver*>(resolver_.get());
  if (interactions == nullptr) {
    return AnswerStatus(req, w, 503, Error("agent interactions are unavailable"));
  }
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> request_id =
      request::RequiredPathParam(req, w, "requestId", "requestId");
  if (!request_id) return;
  Result<contracts::AgentInteractionDecisionRequest> body =
      request::DecodeJSON<contracts::AgentInteractionDecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  body->project_id = *project;
  body->session_id = *session;
  body->interaction_id = *request_id;
  auto answer = interactions->ResolveAgentInteraction(req.Context(), *body);
  if (answer.err) return AnswerStatus(req, w, answer.status, answer.err);
  response::OK(req, w, answer.value);
}

}  // namespace pluvo::http::agentroutes
