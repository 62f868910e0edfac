// The plug-in tools MCP server "quorvel-plugin-tools": the plug-in tools one agent run may
// use, offered as MCP tools and run through the run's tool session. A tool whose declaration
// asks for confirmation runs only after the user confirmed this exact call on a card, and at
// most once per confirmation: a repeated identical call answers the stored result.
//
// Unlike the other servers it has no instructions, no ordinary tool deadline (a tool's own
// time-out bounds it) and shapes its results itself; failures reach the agent as bilingual
// texts, never with the cause.
//
//   auto server = plugintools::NewServer(plugintools::SessionRunner(session), run_check,
//                                        {plugintools::Confirmation(selections, project,
//                                                                   session_id, run_id, broker)});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::mcpservers::plugintools {

using ToolResult = modelplugins::pluginapi::ToolResult;
using ToolRegistration = service::pluginstore::ToolRegistration;

inline constexpr std::string_view kServerName = "quorvel-plugin-tools";
inline constexpr int64_t kConfirmationSeconds = 90;
// The longest shown value of a confirmation field, in characters.
inline constexpr size_t kMaxShownValueRunes = 400;

inline constexpr std::string_view kCallIncomplete = "工具调用未完成 / Tool call did not complete";
inline constexpr std::string_view kInvalidResult = "工具结果无效 / Invalid tool result";
inline constexpr std::string_view kNotApproved =
    "用户未批准此操作 / The operation was not approved";
inline constexpr std::string_view kOperationIncomplete =
    "操作未完成，已有数据已保留。 / Operation did not complete; existing data was retained.";
inline constexpr std::string_view kAlreadyAccepted =
    "此操作已受理，结果尚未确认；不会重复执行。 / Already accepted; its result is not yet known "
    "and it will not run again.";

// What the server runs calls through: in production the run's tool session.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  [[nodiscard]] virtual std::vector<ToolRegistration> Registrations() const = 0;
  [[nodiscard]] virtual Result<ToolResult> Execute(const Context& ctx, std::string_view tool_name,
                                                   const json::Raw& arguments) = 0;
};

// The tool session as a runner; null for a null session.
[[nodiscard]] std::shared_ptr<ToolRunner> SessionRunner(
    std::shared_ptr<service::pluginstore::ToolSession> session);

// Fails when the run the server was built for is no longer active.
using Authorizer = std::function<Error(const Context& ctx)>;
// Runs the tool once, checking the run again first.
using ExecuteTool = std::function<Result<ToolResult>()>;
// Confirms one call of a tool that asks for confirmation and gives its result.
using ConfirmTool = std::function<Result<ToolResult>(const Context& ctx, const json::Raw& arguments,
                                                     const ExecuteTool& execute,
                                                     const ToolRegistration& registration)>;

// One tool per registration, in the runner's order; the first confirmation is used.
[[nodiscard]] std::shared_ptr<mcp::sdk::Server> NewServer(std::shared_ptr<ToolRunner> runner,
                                                          Authorizer authorize,
                                                          std::vector<ConfirmTool> confirmations);

// The confirmation over the selection cards of one run; events (may be null) show new cards.
[[nodiscard]] ConfirmTool Confirmation(std::shared_ptr<service::selections::Service> selections,
                                       std::string project_id, std::string session_id,
                                       std::string run_id,
                                       std::shared_ptr<service::events::EventPublisher> events);

// The arguments as one JSON object with members sorted at every level and no white space.
[[nodiscard]] Result<std::string> CanonicalArguments(std::string_view arguments);
// Lowercase hex SHA-256 of plug-in id, NUL, tool id, NUL, canonical arguments.
[[nodiscard]] std::string CallFingerprint(std::string_view plugin_id, std::string_view tool_id,
                                          std::string_view canonical_arguments);
// "zh-CN / en", or the English text alone when both read the same.
[[nodiscard]] std::string Localize(const std::map<std::string, std::string>& text);
// The card's prompt: the description, one line per confirmation field the call gives, and
// the fingerprint's first 12 characters.
[[nodiscard]] std::string ConfirmationPrompt(
    const modelplugins::pluginapi::ToolConfirmation& confirmation,
    std::string_view canonical_arguments, std::string_view fingerprint);

}  // namespace pluvo::mcpservers::plugintools
