/*
 * Works out the settings of a document MCP session from an HTTP request and a runtime source. The
 * request is first parsed into the protocol library's config, then the run id is resolved against
 * the source, defaults are filled in, and an event publisher is made from the finished values. A
 * static source with fixed values is also provided, which knows no active runs and discards
 * events.
 */
#include "services/server/internal/app/mcp/protocol/document_config.h"

#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::app::mcp::protocol {
namespace {

// Gives callers of the static source a publisher that is never null, so they can publish without a
// check.
class DroppingPublisher final : public EventPublisher {
 public:
  void PublishEvent(const service::agent::contracts::AgentEvent&) override {}
};

class StaticRuntimeConfigSource final : public RuntimeConfigSource, public ActiveAgentRunResolver {
 public:
  StaticRuntimeConfigSource(std::string bridge_url, std::string bridge_token,
                            std::string workspace_dir)
      : bridge_url_(std::move(bridge_url)),
        bridge_token_(std::move(bridge_token)),
        workspace_dir_(std::move(workspace_dir)) {}

  std::string AgentBridgeToken() const override { return bridge_token_; }
  std::string AgentBridgeURL() const override { return bridge_url_; }
  std::shared_ptr<EventPublisher> NewAgentEventBus(const AgentEventContext&) override {
    return std::make_shared<DroppingPublisher>();
  }
  std::string WorkspaceDir() const override { return workspace_dir_; }
  // Always empty, so ResolveAgentMCPRunID falls back to the run id it was given.
  std::optional<std::string> ResolveActiveAgentRunID(std::string_view, std::string_view) override {
    return std::nullopt;
  }

 private:
  const std::string bridge_url_;
  const std::string bridge_token_;
  const std::string workspace_dir_;
};

}  // namespace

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

// Being a resolver is optional for a source, and the cast finds out at run time. For example, with
// run_id "r1" and a source reporting "r2" as active, the result is "r2"; with no active run, or a
// source that is no resolver, it is "r1".
std::string ResolveAgentMCPRunID(RuntimeConfigSource& source, std::string_view session_id,
                                 std::string_view project_id, std::string_view run_id) {
  if (auto* resolver = dynamic_cast<ActiveAgentRunResolver*>(&source)) {
    if (std::optional<std::string> live =
            resolver->ResolveActiveAgentRunID(session_id, project_id)) {
      return *live;
    }
  }
  return std::string(run_id);
}

DocumentConfig DocumentMCPConfigFromHTTPRequest(const httpserver::Request& req,
                                                RuntimeConfigSource& source) {
  // Cleaned once here, so the run lookup and the event context below use the same project id.
  const std::string project_id = domain::CleanProjectID(req.Query("projectId"));
  ::pluvo::mcp::DocumentConfig plain = ::pluvo::mcp::DocumentConfigFromHTTPRequest(
      req, source.AgentBridgeURL(), source.AgentBridgeToken());
  // The persona is the default whatever the request says. The agent tag falls back to its default
  // when it is blank, but a tag with text in it is kept untrimmed.
  DocumentConfig config{
      .session_id = plain.session_id,
      .run_id = ResolveAgentMCPRunID(source, plain.session_id, project_id, plain.run_id),
      .bridge_url = plain.bridge_url,
      .bridge_token = plain.bridge_token,
      .role_persona = std::string(kDefaultRolePersona),
      .agent_tag = strings::TrimSpace(plain.agent_tag).empty() ? std::string(kDefaultAgentTag)
                                                               : plain.agent_tag,
      .active_document_id = plain.active_document_id,
      .selection_text = plain.selection_text,
  };
  // Made last because the context needs the resolved run id and the final agent tag, not the raw
  // values of the request.
  config.events = source.NewAgentEventBus(AgentEventContext{.session_id = config.session_id,
                                                            .project_id = project_id,
                                                            .run_id = config.run_id,
                                                            .agent_tag = config.agent_tag});
  return config;
}

std::shared_ptr<RuntimeConfigSource> NewStaticRuntimeConfigSource(std::string bridge_url,
                                                                  std::string bridge_token,
                                                                  std::string workspace_dir) {
  return std::make_shared<StaticRuntimeConfigSource>(std::move(bridge_url), std::move(bridge_token),
                                                     std::move(workspace_dir));
}

}  // namespace pluvo::app::mcp::protocol
