// Weave run tools: the run's required built-in MCP servers, each over one streamable-HTTP
// client session at the local bridge with the run's bearer token and headers, their tools
// bound under model-facing names "mcp__<server>__<tool>", checks of every tool call the
// model makes, the run's permission ("read-only", "ask", "full-access") with an approval
// interaction before a write tool under "ask", and the tool events around each call.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<RunTools> tools, OpenRunTools(ctx, plan));
//   PLUVO_TRY(ValidateToolCalls(snapshot, reply, *tools));
//   PLUVO_ASSIGN_OR_RETURN(std::string result, ExecuteTool(ctx, permission, *tools, call, ...));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/client/session.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentapp/engine/weave/model_client.h"

namespace pluvo::service::agentapp::engine::weave {

inline constexpr size_t kMaxToolsPerServer = 256;
inline constexpr size_t kMaxToolNameChars = 64;
inline constexpr size_t kMaxToolSchemaBytes = 131072;
inline constexpr size_t kMaxToolCallsPerReply = 32;
inline constexpr size_t kMaxToolArgumentBytes = 1048576;
inline constexpr size_t kMaxToolResultBytes = 2097152;
inline constexpr std::string_view kMCPClientName = "quorvel-pluvo-weave";

struct BoundTool {
  ToolDefinition definition;
  std::string native_name;
  std::string capability;
  bool read_only = false;
  bool interaction_only = false;
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<mcp::client::Session> session;
};

struct RunTools {
  std::map<std::string, BoundTool> tools;
  std::vector<ToolDefinition> definitions;
  std::vector<std::shared_ptr<mcp::client::Session>> sessions;

  ~RunTools() { Close(); }
  // Closes every session, newest first.
  void Close();
};

// One function tool call of a reply.
struct ToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
};

// The model-facing name of a server's tool.
[[nodiscard]] std::string ModelToolName(std::string_view server, std::string_view tool);

[[nodiscard]] Result<std::unique_ptr<RunTools>> OpenRunTools(const Context& ctx,
                                                             const CoordinatorRunPlan& plan);

// The function tool calls of a reply, in block order.
[[nodiscard]] std::vector<ToolCall> ReplyToolCalls(const Json& reply);

[[nodiscard]] Error ValidateToolCalls(const HistorySnapshot& snapshot, const Json& reply,
                                      const RunTools& tools);

// The MCP tool result's JSON. pending tells whether steering input waits.
[[nodiscard]] Result<std::string> ExecuteTool(const Context& ctx, std::string_view permission,
                                              const RunTools& tools, const ToolCall& call,
                                              pluvo::agent::EventSink& sink,
                                              const std::function<bool()>& pending,
                                              const pluvo::agent::RunRequest& request);

[[nodiscard]] Result<bool> ApproveTool(const Context& ctx, pluvo::agent::EventSink& sink,
                                       const ToolCall& call,
                                       const pluvo::agent::RunRequest& request);

// "weave-approval-" and 32 hex digits of the run id and call id.
[[nodiscard]] std::string ApprovalID(std::string_view run_id, std::string_view call_id);

}  // namespace pluvo::service::agentapp::engine::weave
