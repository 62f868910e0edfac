// The server form of an MCP server's agent context: the plain eight strings of the MCP frame's
// DocumentConfig plus the run's document scope and the publisher through which the server's
// tools emit agent events, built from an HTTP MCP request and the server's own runtime
// settings. The run id is corrected to the session's live run, whatever run id the agent's
// URL carries.
//
//   protocol::DocumentConfig config = protocol::DocumentMCPConfigFromHTTPRequest(req, source);
//   config.document_scope = [&](const Context& ctx) { return agents.DocumentToolScope(...); };
//   mcp::DocumentConfig plain = config.ProtocolConfig();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/mcp/document_config.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/document_tool_scope.h"
#include "services/server/internal/service/agentevents/normalize.h"

namespace pluvo::mcpservers::protocol {

inline constexpr std::string_view kDefaultRolePersona =
    "你是 Quorvel Pluvo 内的本地工作区 Agent。帮助用户处理项目内的 Markdown 文档树。";
using service::agentevents::kDefaultAgentTag;

// The document scope of an agent run's document tools, as the agent application answers it.
using AgentDocumentToolScope = service::agentcontracts::AgentDocumentToolScope;

// Binds an event bus to one agent run.
using AgentEventContext = service::agentevents::AgentEventContext;

// Takes agent events; never fails the caller and may be called from concurrent tool calls.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void PublishEvent(const service::agentcontracts::AgentEvent& event) = 0;
};

// What the server process offers to MCP request handling.
class RuntimeConfigSource {
 public:
  virtual ~RuntimeConfigSource() = default;
  virtual std::string AgentBridgeToken() const = 0;
  virtual std::string AgentBridgeURL() const = 0;
  virtual std::shared_ptr<EventPublisher> NewAgentEventBus(const AgentEventContext& context) = 0;
  virtual std::string WorkspaceDir() const = 0;
};

// An optional second face of a RuntimeConfigSource.
class ActiveAgentRunResolver {
 public:
  virtual ~ActiveAgentRunResolver() = default;
  // The session's live run in the project, or nullopt when there is none. The context is the
  // request's: in the web target it carries the account the session belongs to.
  virtual std::optional<std::string> ResolveActiveAgentRunID(const Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view project_id) = 0;
};

// The plain agent context with what only the server has beside it.
struct DocumentConfig : mcp::DocumentConfig {
  std::function<Result<AgentDocumentToolScope>(const Context& ctx)> document_scope;
  std::shared_ptr<EventPublisher> events;
  // What the selection tools' waits for the user run on; it outlives the server.
  const TimeSource* time = &RealTime();

  mcp::DocumentConfig ProtocolConfig() const { return *this; }
};

// The run the source's resolver finds live for the session in the project, else run_id.
std::string ResolveAgentMCPRunID(const Context& ctx, RuntimeConfigSource& source,
                                 std::string_view session_id, std::string_view project_id,
                                 std::string_view run_id);

// The request's context over the source's bridge defaults, with the fixed persona, the tag
// defaulted, the run resolved and an event bus for the request's project (the query's
// projectId, cleaned). The document scope is left for the caller.
DocumentConfig DocumentMCPConfigFromHTTPRequest(const httpserver::Request& req,
                                                RuntimeConfigSource& source);

}  // namespace pluvo::mcpservers::protocol
