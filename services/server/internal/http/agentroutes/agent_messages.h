// AgentMessages and AgentPermissions: the user's side of an agent turn. A message starts a
// run or steers the active one; a permission decision answers a run's permission request;
// an interaction decision answers its approval, selection or form question. Session,
// project and request ids come from the route, never from the body; the facade chooses the
// status of a failure.
//
//   AgentMessages messages = NewAgentMessages(facade);
//   AgentPermissions decisions = NewAgentPermissions(facade);  // also answers interactions
#pragma once

#include <memory>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"
#include "services/server/internal/service/agentcontracts/decision_request.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::http::agentroutes {

// A result with the HTTP status the facade chose for it.
template <typename T>
struct StatusAnswer {
  T value;
  int status = 200;
  Error err;
};

// The refusal of a message that picks a model of another connection than its session's.
inline constexpr std::string_view kRouteChangeText =
    "当前会话使用的是另一条模型线路，请新建会话后再切换模型 / This session uses another model "
    "connection; start a new session to switch models";

class AgentMessageService {
 public:
  virtual ~AgentMessageService() = default;
  virtual StatusAnswer<service::agentapp::AgentMessageResponse> SubmitAgentMessage(
      const Context& ctx, service::agentcontracts::AgentMessageRequest request) = 0;
};

class AgentPermissionResolver {
 public:
  virtual ~AgentPermissionResolver() = default;
  virtual StatusAnswer<service::agentapp::sessions::AgentSessionStatus> ResolveAgentPermission(
      const Context& ctx,
      const service::agentcontracts::AgentPermissionDecisionRequest& request) = 0;
};

// An optional second face of a permission resolver.
class AgentInteractionResolver {
 public:
  virtual ~AgentInteractionResolver() = default;
  virtual StatusAnswer<service::agentapp::sessions::AgentSessionStatus> ResolveAgentInteraction(
      const Context& ctx,
      const service::agentcontracts::AgentInteractionDecisionRequest& request) = 0;
};

class AgentMessages {
 public:
  explicit AgentMessages(std::shared_ptr<AgentMessageService> service)
      : service_(std::move(service)) {}

  // POST /agent/sessions/:sessionId/messages, below a project and account-wide.
  void HandleAgentMessage(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentMessage(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  void Submit(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;

  std::shared_ptr<AgentMessageService> service_;
};

class AgentPermissions {
 public:
  explicit AgentPermissions(std::shared_ptr<AgentPermissionResolver> resolver)
      : resolver_(std::move(resolver)) {}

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

  std::shared_ptr<AgentPermissionResolver> resolver_;
};

[[nodiscard]] AgentMessages NewAgentMessages(std::shared_ptr<AgentMessageService> service);
[[nodiscard]] AgentPermissions NewAgentPermissions(
    std::shared_ptr<AgentPermissionResolver> resolver);

}  // namespace pluvo::http::agentroutes
