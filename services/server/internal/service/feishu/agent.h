// What the Feishu bridge needs of the agent: the six use cases of the agent application
// that move a chat message into a run and an answer back, and the session journal it
// follows. The application assembly adapts the agent application to these; tests give
// doubles. A missing session or run is agentapp::ErrNotFound().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/decision_request.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::feishu {

// What the bridge reads of an agent session: the run in flight, empty when none.
struct AgentSessionView {
  std::string id;
  std::string active_run_id;
};

// What the bridge reads of an agent run; "succeeded", "failed" and "cancelled" are final.
struct AgentRunView {
  std::string id;
  std::string status;
};

bool RunFinished(std::string_view status);

class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<AgentRunView> Run(const Context& ctx, std::string_view session_id,
                                   std::string_view run_id) = 0;
  // An empty project id is the global agent scope.
  virtual Result<AgentSessionView> Session(const Context& ctx, std::string_view project_id,
                                           std::string_view session_id) = 0;
  virtual Result<AgentSessionView> CreateSession(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view title) = 0;
  virtual Result<AgentRunView> SubmitMessageWithAdmission(
      const Context& ctx, const agentcontracts::AgentMessageRequest& request,
      std::string_view run_id) = 0;
  virtual Error CancelRun(const Context& ctx, std::string_view project_id,
                          std::string_view session_id, std::string_view run_id) = 0;
  virtual Error ResolveInteraction(
      const Context& ctx, const agentcontracts::AgentInteractionDecisionRequest& decision) = 0;
};

class Journal {
 public:
  virtual ~Journal() = default;
  // The session's UI events above after_sequence, oldest first, at most limit.
  virtual Result<std::vector<agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) = 0;
};

}  // namespace pluvo::service::feishu
