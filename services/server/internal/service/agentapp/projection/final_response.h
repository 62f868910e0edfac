// Final responses and display sanitising. An agent's final answer may end with a JSON
// object carrying the message to show and a proposed document; the split finds that object
// and the parse picks the message and the proposal's document. Notices the Pi coding agent
// prints about its own runtime are replaced by a fixed text before the web client sees a
// chat state (agentevents/display.h does the same for a single event).
//
//   auto [prose, object] = projection::SplitAgentResponseObject(answer);
//   auto [message, proposal] = projection::ParseAgentFinalResponse(answer, plan.request);
//   auto shown = projection::SanitizeAgentChatForDisplay(state);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/agentcontracts/run_request.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::projection {

inline constexpr std::string_view kHiddenRuntimeNotice =
    "Pi 运行时通知的详细信息已隐藏，请在模型与工具设置中检查配置。";
inline constexpr std::string_view kFinalResponseReady = "Agent 已准备好回复。";

// The object that ends a final response; keys it does not declare are ignored on reading.
struct AgentFinalResponse {
  std::string message;
  std::optional<agentcontracts::AgentDocumentProposal> proposed_document;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("message", &AgentFinalResponse::message),
                      json::Field("proposedDocument", &AgentFinalResponse::proposed_document));
};

struct SplitResponse {
  std::string prose;
  std::string object;  // empty when the answer ends with no such object
};

// The prose and the last object, closing at the answer's last "}", that reads as an
// AgentFinalResponse with a message or a proposed document; a code-fence opening that ends
// the prose is not part of it. Each opening brace is checked at most once, and a checked
// nested value is never scanned again, so the work grows with the answer, not its braces.
[[nodiscard]] SplitResponse SplitAgentResponseObject(std::string_view text);

struct ParsedFinalResponse {
  std::string message;
  std::optional<agentcontracts::AgentDocumentProposal> proposal;
};

// The message to show and the proposal, whose document is the run's target document or
// else its current document; an id of the object's own naming neither is dropped, and a
// proposal left without id, title and content is none.
[[nodiscard]] ParsedFinalResponse ParseAgentFinalResponse(
    std::string_view text, const agentcontracts::AgentRunRequest& request);

// The chat state with every Pi runtime notice (an assistant commentary titled "Pi" from the
// tool "Pi", an activity labelled "Pi") replaced by the fixed notice; the input is not
// changed and everything else stays.
[[nodiscard]] chat::AgentChatStateResponse SanitizeAgentChatForDisplay(
    const chat::AgentChatStateResponse& state);

}  // namespace pluvo::service::agentapp::projection
