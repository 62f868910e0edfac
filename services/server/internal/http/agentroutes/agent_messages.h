// AgentMessages and AgentPermissions: the user's side of an agent turn, straight over the agent
// application. A message starts a run or steers the active one; a permission decision answers
// a run's permission request; an interaction decision answers its approval, selection or form
// question. Session, project and request ids come from the route, never from the body; the
// handlers choose the status of what the application refused.
//
//   AgentMessages messages = NewAgentMessages(application);
//   AgentPermissions decisions = NewAgentPermissions(application);  // also answers interactions
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentapp/turn_intake.h"

namespace pluvo::http::agentroutes {

// "agent runtime is unavailable": there is no agent application.
[[nodiscard]] const Error& ErrAgentRuntimeUnavailable();

// The refusal of a message that picks a model of another connection than its session's.
inline constexpr std::string_view kRouteChangeText =
    "当前会话使用的是另一条模型线路，请新建会话后再切换模型 / This session uses another model "
    "connection; start a new session to switch models";

// The HTTP status and the error to show for a message the agent application refused.
[[nodiscard]] std::pair<int, Error> CoordinatorMessageError(const Error& err);

// The status of a refused permission decision: 400 when something required is missing, 404
// for an unknown or closed session, request or option, 500 for any other failure.
[[nodiscard]] int PermissionDecisionStatus(const Error& err);

class AgentMessages {
 public:
  // Without a sender (no agent application) every message is answered 503.
  explicit AgentMessages(std::shared_ptr<service::agentapp::AgentMessageSender> sender)
      : sender_(std::move(sender)) {}

  // POST /agent/sessions/:sessionId/messages, below a project and account-wide.
  void HandleAgentMessage(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentMessage(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  void Submit(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;

  std::shared_ptr<service::agentapp::AgentMessageSender> sender_;
};

class AgentPermissions {
 public:
  // Without a decision taker (no agent application) every decision is answered 503.
  explicit AgentPermissions(std::shared_ptr<service::agentapp::AgentDecisionTaker> decisions)
      : decisions_(std::move(decisions)) {}

  // POST .../permission-requests/:requestId/decision and .../interactions/:requestId/decision.
  void HandleDecideAgentPermission(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDecideGlobalAgentPermission(httpserver::Request& req,
                                         httpserver::ResponseWriter& w) const;
  void HandleDecideAgentInteraction(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDecideGlobalAgentInteraction(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;

 private:
  void DecidePermission(httpserver::Request& req, httpserver::ResponseWriter& w,
                        bool project_route) const;
  void DecideInteraction(httpserver::Request& req, httpserver::ResponseWriter& w,
                         bool project_route) const;

  std::shared_ptr<service::agentapp::AgentDecisionTaker> decisions_;
};

[[nodiscard]] AgentMessages NewAgentMessages(
    std::shared_ptr<service::agentapp::AgentMessageSender> sender);
[[nodiscard]] AgentPermissions NewAgentPermissions(
    std::shared_ptr<service::agentapp::AgentDecisionTaker> decisions);

}  // namespace pluvo::http::agentroutes
