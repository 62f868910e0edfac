/*
 * Builds the agent context for one MCP request by layering the server's values over what the frame
 * reads from the request. The order matters: the project id is cleaned before the run lookup uses
 * it, and the event bus comes last because its context copies the final run id and tag.
 */
#include "services/server/internal/mcpservers/protocol/document_config.h"

#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::mcpservers::protocol {

std::string ResolveAgentMCPRunID(const Context& ctx, RuntimeConfigSource& source,
                                 std::string_view session_id, std::string_view project_id,
                                 std::string_view run_id) {
  // A cross-cast between unrelated bases: it gives null, not an exception, when the source has no
  // resolver.
  if (auto* resolver = dynamic_cast<ActiveAgentRunResolver*>(&source)) {
    if (std::optional<std::string> live =
            resolver->ResolveActiveAgentRunID(ctx, session_id, project_id)) {
      return *live;
    }
  }
  return std::string(run_id);
}

DocumentConfig DocumentMCPConfigFromHTTPRequest(const httpserver::Request& req,
                                                RuntimeConfigSource& source) {
  const std::string project_id = domain::CleanProjectID(req.Query("projectId"));
  DocumentConfig config{
      mcp::DocumentConfigFromHTTPRequest(req, source.AgentBridgeURL(), source.AgentBridgeToken())};
  config.run_id =
      ResolveAgentMCPRunID(req.Context(), source, config.session_id, project_id, config.run_id);
  config.role_persona = std::string(kDefaultRolePersona);
  // Trimming only tests for a blank tag; a tag with text is kept as it stands.
  if (strings::TrimSpace(config.agent_tag).empty())
    config.agent_tag = std::string(kDefaultAgentTag);
  config.events = source.NewAgentEventBus(AgentEventContext{.session_id = config.session_id,
                                                            .project_id = project_id,
                                                            .run_id = config.run_id,
                                                            .agent_tag = config.agent_tag});
  return config;
}

}  // namespace pluvo::mcpservers::protocol
