#include "services/server/internal/mcpservers/protocol/document_config.h"

#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::mcpservers::protocol {
::pluvo::mcp::DocumentConfig DocumentConfig::ProtocolConfig() const {
  return ::pluvo::mcp::DocumentConfig{
      .session_id = session_id,
      .run_id = run_id,
      .bridge_url = bridge_url,
      .bridge_token = bridge_token,
      .role_persona = role_persona,
      .agent_tag = agent_tag,
      .active_document_id = active_document_id,
      .selection_text = selection_text,
  };
}

std::string ResolveAgentMCPRunID(const Context& ctx, RuntimeConfigSource& source,
                                 std::string_view session_id, std::string_view project_id,
                                 std::string_view run_id) {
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
  ::pluvo::mcp::DocumentConfig plain = ::pluvo::mcp::DocumentConfigFromHTTPRequest(
      req, source.AgentBridgeURL(), source.AgentBridgeToken());
  DocumentConfig config{
      .session_id = plain.session_id,
      .run_id =
          ResolveAgentMCPRunID(req.Context(), source, plain.session_id, project_id, plain.run_id),
      .bridge_url = plain.bridge_url,
      .bridge_token = plain.bridge_token,
      .role_persona = std::string(kDefaultRolePersona),
      .agent_tag = strings::TrimSpace(plain.agent_tag).empty() ? std::string(kDefaultAgentTag)
                                                               : plain.agent_tag,
      .active_document_id = plain.active_document_id,
      .selection_text = plain.selection_text,
  };
  config.events = source.NewAgentEventBus(AgentEventContext{.session_id = config.session_id,
                                                            .project_id = project_id,
                                                            .run_id = config.run_id,
                                                            .agent_tag = config.agent_tag});
  return config;
}

}  // namespace pluvo::mcpservers::protocol
