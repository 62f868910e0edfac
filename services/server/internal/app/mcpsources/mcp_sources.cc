/*
 * Forwards calls from the MCP tools to the HTTP facade and to the agent application, changing at
 * most the shape of a result. Nothing is cached here: token, URL and workspace are asked of the
 * facade at each call. The sources share ownership of what they forward to, so it lives at least
 * as long as they do.
 */
#include "services/server/internal/app/mcpsources/mcp_sources.h"

#include <optional>
#include <string>
#include <utility>

namespace pluvo::app::mcpsources {

namespace {

namespace protocol = mcpservers::protocol;

// Carries a run's events from an MCP tool to the broker.
class BusPublisher final : public protocol::EventPublisher {
 public:
  // The bus must not be null, as PublishEvent uses it unchecked; NewAgentEventBus below returns
  // before wrapping a null one.
  explicit BusPublisher(std::unique_ptr<service::events::Bus> bus) : bus_(std::move(bus)) {}
  void PublishEvent(const service::agentcontracts::AgentEvent& event) override {
    bus_->PublishEvent(event);
  }

 private:
  std::unique_ptr<service::events::Bus> bus_;
};

// One object plays both roles. The factory's return type shows just the first, so a holder finds
// the resolver through a dynamic cast.
class FacadeRuntimeSource final : public protocol::RuntimeConfigSource,
                                  public protocol::ActiveAgentRunResolver {
 public:
  explicit FacadeRuntimeSource(std::shared_ptr<const http::agentroutes::API> api)
      : api_(std::move(api)) {}

  std::string AgentBridgeToken() const override { return api_->AgentBridgeToken(); }
  std::string AgentBridgeURL() const override { return api_->AgentBridgeURL(); }
  std::string WorkspaceDir() const override { return api_->WorkspaceDir(); }
  std::shared_ptr<protocol::EventPublisher> NewAgentEventBus(
      const protocol::AgentEventContext& context) override {
    std::unique_ptr<service::events::Bus> bus = api_->NewAgentEventBus(
        context.session_id, context.project_id, context.run_id, context.agent_tag);
    // A missing bus stays a null pointer, which callers can test, instead of a publisher that
    // would crash on its first event.
    if (!bus) return nullptr;
    return std::make_shared<BusPublisher>(std::move(bus));
  }
  std::optional<std::string> ResolveActiveAgentRunID(const Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view project_id) override {
    // The flag decides, not the text: ("r1", true) gives "r1", while ("r1", false) gives nullopt.
    auto [run, active] = api_->ResolveActiveAgentRunID(ctx, session_id, project_id);
    if (!active) return std::nullopt;
    return run;
  }

 private:
  std::shared_ptr<const http::agentroutes::API> api_;
};

class ApplicationScopeSource final : public mcpservers::generationtools::DocumentToolScopeSource {
 public:
  explicit ApplicationScopeSource(std::shared_ptr<service::agentapp::AgentApplication> application)
      : application_(std::move(application)) {}

  Result<protocol::AgentDocumentToolScope> DocumentToolScope(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id) const override {
    return application_->DocumentToolScope(ctx, project_id, session_id, run_id);
  }

 private:
  std::shared_ptr<service::agentapp::AgentApplication> application_;
};

}  // namespace

std::shared_ptr<protocol::RuntimeConfigSource> NewRuntimeConfigSource(
    std::shared_ptr<const http::agentroutes::API> api) {
  return std::make_shared<FacadeRuntimeSource>(std::move(api));
}

std::shared_ptr<const mcpservers::generationtools::DocumentToolScopeSource>
NewDocumentToolScopeSource(std::shared_ptr<service::agentapp::AgentApplication> application) {
  // Tested here because DocumentToolScope dereferences the application without a check.
  if (!application) return nullptr;
  return std::make_shared<ApplicationScopeSource>(std::move(application));
}

}  // namespace pluvo::app::mcpsources
