// What the user's side of a turn needs of the agent application, and nothing more: a message
// into a session, and a decision on what a run waits for. The application implements both;
// the message and decision endpoints hold them, so a handler reaches the application with
// nothing between them.
//
//   std::shared_ptr<AgentMessageSender> sender = application;
//   PLUVO_ASSIGN_OR_RETURN(AgentMessageResponse sent, sender->SendMessage(ctx, request));
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"
#include "services/server/internal/service/agentcontracts/decision_request.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentapp {

struct AgentMessageResponse {
  bool accepted = false;
  std::string message_id;
  std::string state;
  std::string run_id;
  // "card" when the run this message joins waits for a card the user has yet to answer: the
  // message reaches the model once the card is answered or expires, as notice says.
  std::string waiting_for;
  std::string notice;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("accepted", &AgentMessageResponse::accepted),
      json::Field("messageId", &AgentMessageResponse::message_id, json::kOmitEmpty),
      json::Field("state", &AgentMessageResponse::state, json::kOmitEmpty),
      json::Field("runId", &AgentMessageResponse::run_id, json::kOmitEmpty),
      json::Field("waitingFor", &AgentMessageResponse::waiting_for, json::kOmitEmpty),
      json::Field("notice", &AgentMessageResponse::notice, json::kOmitEmpty));
};

class AgentMessageSender {
 public:
  virtual ~AgentMessageSender() = default;
  // A new run of the session, or a steering input of its running one. A session that is
  // unknown, or not of the request's project, is refused before anything else is read.
  [[nodiscard]] virtual Result<AgentMessageResponse> SendMessage(
      const Context& ctx, agentcontracts::AgentMessageRequest request) = 0;
};

class AgentDecisionTaker {
 public:
  virtual ~AgentDecisionTaker() = default;
  [[nodiscard]] virtual Error ResolvePermission(
      const Context& ctx, const agentcontracts::AgentPermissionDecisionRequest& request) = 0;
  [[nodiscard]] virtual Error ResolveInteraction(
      const Context& ctx, const agentcontracts::AgentInteractionDecisionRequest& request) = 0;
  // The session's status once a decision is taken.
  [[nodiscard]] virtual std::pair<sessions::AgentSessionStatus, Error> SessionStatus(
      const Context& ctx, std::string_view project_id, std::string_view session_id) = 0;
};

}  // namespace pluvo::service::agentapp
