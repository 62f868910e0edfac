/*
 * Prepares the project management and plugin tool servers for agents and returns a step that
 * attaches them to the MCP routes. Both sets of dependencies share one event publisher and one
 * lookup of the session's active run. The step does nothing when the MCP routes are absent, and
 * parts the workspace cannot supply stay null in the dependencies.
 */
#include <optional>
#include <utility>

#include "services/server/internal/app/features/mcp/areas.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/mcpservers/plugintools/factory.h"
#include "services/server/internal/mcpservers/projectmanagement/factory.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"

namespace pluvo::app::mcpmodule {

MCPStep AgentToolMCPServers(std::shared_ptr<const http::agentroutes::API> agent_api,
                            std::shared_ptr<service::workspacestate::Service> workspace,
                            std::shared_ptr<const service::pluginstore::ToolSessions> tool_sessions,
                            std::shared_ptr<service::events::AgentEventBroker> agent_events) {
  std::shared_ptr<service::events::EventPublisher> events;
  if (agent_events) events = std::make_shared<service::events::Broker>(std::move(agent_events));
  // The run is looked up with the request's context: in the web target only the account
  // that owns the session can find it.
  auto active_run = [agent_api](const Context& ctx, std::string_view session,
                                std::string_view project) -> std::optional<std::string> {
    // Without an agent API there is no active run, the same answer as for a session whose lookup
    // fails.
    if (!agent_api) return std::nullopt;
    auto [run, ok] = agent_api->ResolveActiveAgentRunID(ctx, session, project);
    if (!ok) return std::nullopt;
    return run;
  };

  mcpservers::projectmanagement::FactoryDependencies projects{
      .events = events, .active_run = [active_run](const Context& ctx, std::string_view session) {
        return active_run(ctx, session, "");
      }};
  // The store stays unset unless the workspace has projects; the factory is built either way.
  if (workspace && workspace->Projects()) {
    projects.store = std::make_shared<const service::projects::ProjectMetadataOperations>(
        workspace->Projects()->Metadata());
  }
  mcpservers::plugintools::FactoryDependencies plugin_tools{
      .sessions = std::move(tool_sessions),
      .selections = workspace ? workspace->Selections() : nullptr,
      .events = events,
      .active_run = active_run};
  // The step owns its dependencies and passes them on as const, so calling it does not use them
  // up.
  return [projects = std::move(projects),
          plugin_tools = std::move(plugin_tools)](std::optional<http::mcproutes::MCP>& mcp) {
    if (!mcp) return;
    // Each With call returns a new value, so the chained result has to replace the one in the
    // optional.
    mcp = mcp->WithProjectManagement(
                 mcpservers::projectmanagement::ProjectManagementFactory(projects))
              .WithPluginTools(mcpservers::plugintools::PluginToolsFactory(plugin_tools));
  };
}

}  // namespace pluvo::app::mcpmodule
