// The enabled plug-ins' agent tools of one pi run, offered as a single MCP server behind the
// server's internal bridge. The opener opens a host-services session at the run's working
// directory and the run's tool session over it; the answer names the bridge endpoint of the
// session and closes both when the run is done.
//
//   engine_pi::BackendConfig backend{...};
//   backend.open_tools = AgentPluginTools(plugin_tools->sessions, open_host);
//   // per run: {resolution with "quorvel_plugin_tools", close}
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::pluginstore {
class ToolSessions;
}  // namespace pluvo::service::pluginstore
namespace pluvo::service::plugintoolhost {
class Session;
}  // namespace pluvo::service::plugintoolhost

namespace pluvo::app {

inline constexpr std::string_view kAgentPluginToolsServer = "quorvel_plugin_tools";
inline constexpr std::string_view kAgentPluginToolsPath = "/api/v1/internal/agent/plugin-tools-mcp";
inline constexpr std::string_view kAgentToolBridgeUnavailable = "Agent tool bridge unavailable";

// (directory, project id) -> a host-services session confined to the directory.
using PluginToolHostOpener =
    std::function<Result<std::shared_ptr<service::plugintoolhost::Session>>(
        const std::string& directory, const std::string& project_id)>;

using AgentToolsOpener =
    std::function<Result<service::agentapp::engine::pi::CoordinatorPiEngineConfig::OpenedTools>(
        const Context&, const service::agentcontracts::AgentRunRequest&)>;

// Every failure closes what the opener opened before it returns. A run without tools gets an
// empty resolution and no close function, whatever its bridge URL; with tools, a bridge URL
// that is not http(s) with a host, or that carries user information, is refused with
// "Agent tool bridge unavailable" before the run could send its token there.
[[nodiscard]] AgentToolsOpener AgentPluginTools(
    std::shared_ptr<service::pluginstore::ToolSessions> sessions, PluginToolHostOpener open_host);

// The bridge endpoint of one run's tool session: the bridge URL's scheme and host with the
// tools path and only projectId, runId and sessionId as its query; "Agent tool bridge
// unavailable" for a URL the run must not be sent to.
[[nodiscard]] Result<std::string> AgentPluginToolsURL(std::string_view bridge_url,
                                                      std::string_view project_id,
                                                      std::string_view run_id,
                                                      std::string_view session_id);

}  // namespace pluvo::app
