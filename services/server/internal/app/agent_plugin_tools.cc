/*
 * Opens the plug-in tools for one agent run and describes them to the engine as a single MCP
 * server with one capability per tool. The returned opener creates a host for the run's directory,
 * opens a tool session over it and derives the server's URL from the run's bridge URL. A run
 * without tools gets an empty result and no error. Session and host stay open until the close
 * function in the result is called, and failures on the way close what was opened before.
 */
#include "services/server/internal/app/agent_plugin_tools.h"

#include <chrono>
#include <utility>
#include <vector>

#include "packages/base/url.h"
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::app {
namespace {

namespace engine = service::agentapp::engine;

constexpr std::chrono::seconds kPluginToolsStartup{10};
// A plug-in tool may run for up to an hour; the extra minute lets its own time-out answer
// first.
constexpr std::chrono::seconds kPluginToolsCall{3660};

// There is no fallback to another language: a text without an "en" entry comes out empty.
std::string EnglishText(const modelplugins::pluginapi::LocalizedText& text) {
  const auto it = text.find("en");
  return it == text.end() ? "" : it->second;
}

}  // namespace

Result<std::string> AgentPluginToolsURL(std::string_view bridge_url, std::string_view project_id,
                                        std::string_view run_id, std::string_view session_id) {
  Result<URL> parsed = ParseURL(bridge_url);
  // A URL with user information would hand those credentials, and the bearer token beside
  // them, to whoever the URL names.
  if (!parsed.ok() || parsed->host.empty() || parsed->user.has_value() ||
      (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Error(std::string(kAgentToolBridgeUnavailable), ErrorKind::kUnavailable);
  }
  URL endpoint = std::move(*parsed);
  endpoint.opaque.clear();
  endpoint.path = std::string(kAgentPluginToolsPath);
  endpoint.raw_path.clear();
  endpoint.fragment.clear();
  endpoint.raw_fragment.clear();
  endpoint.force_query = false;
  // The ids are escaped so that an "&" or "=" inside one cannot begin another parameter.
  endpoint.raw_query = "projectId=" + QueryEscape(project_id) + "&runId=" + QueryEscape(run_id) +
                       "&sessionId=" + QueryEscape(session_id);
  return endpoint.String();
}

AgentToolsOpener AgentPluginTools(std::shared_ptr<service::pluginstore::ToolSessions> sessions,
                                  PluginToolHostOpener open_host) {
  using Opened = engine::pi::CoordinatorPiEngineConfig::OpenedTools;
  return [sessions = std::move(sessions), open_host = std::move(open_host)](
             const Context& ctx,
             const service::agentcontracts::AgentRunRequest& run) -> Result<Opened> {
    // Missing services count as "no tools" and not as an error, so the run can go on.
    if (!sessions || !open_host) return Opened{};
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<service::plugintoolhost::Session> host,
                           open_host(run.working_dir, run.project_id));
    // The tools may read what the run itself was given.
    std::vector<std::string> readable;
    for (const auto& resource : run.resources) readable.push_back(resource.path);
    for (const auto& attachment : run.attachments) readable.push_back(attachment.file_path);
    // Set before OpenTools, so the paths are already allowed when the session receives the host.
    host->AllowReadPaths(readable);

    Result<std::shared_ptr<service::pluginstore::ToolSession>> opened =
        sessions->OpenTools(ctx, run.project_id, run.session_id, run.run_id, host);
    if (!opened.ok()) {
      // The close function below does not exist yet, so the host is closed by hand. The opening
      // error is the one returned, and a failure to close is ignored.
      host->Close().Ignore();
      return opened.error();
    }
    std::shared_ptr<service::pluginstore::ToolSession> tools = std::move(*opened);
    // Holds its own references to both objects, which keeps them alive until it is called. The
    // session closes before the host it was opened over.
    auto close = [tools, host] {
      tools->Close();
      host->Close().Ignore();
    };
    const std::vector<service::pluginstore::ToolRegistration> registrations =
        tools->Registrations();
    if (registrations.empty()) {
      // An empty result carries no close function, so the session and host have to be closed here
      // or they would stay open.
      close();
      return Opened{};
    }
    Result<std::string> url =
        AgentPluginToolsURL(run.bridge_url, run.project_id, run.run_id, run.session_id);
    if (!url.ok()) {
      close();
      return url.error();
    }

    Opened out;
    // The entry carries the name of the environment variable with the bearer token, not the token
    // itself.
    out.resolution.mcp_servers.push_back(
        {.name = std::string(kAgentPluginToolsServer),
         .url = std::move(*url),
         .bearer_token_env_var = std::string(engine::kEnvAgentBridgeToken),
         .startup_timeout = kPluginToolsStartup,
         .tool_timeout = kPluginToolsCall,
         .required = false});
    for (const service::pluginstore::ToolRegistration& tool : registrations) {
      // A tool "find" of the plug-in "maps" gets the id "plugin.maps.find", so equal tool ids in
      // different plug-ins stay apart.
      out.resolution.capabilities.push_back(
          {.id = pluvo::agent::CapabilityID("plugin." + tool.plugin_id + "." + tool.declaration.id),
           .kind = pluvo::agent::CapabilityKind("mcp"),
           .name = EnglishText(tool.declaration.title),
           .description = EnglishText(tool.declaration.description),
           .source = tool.plugin_id});
    }
    // Moved last, because the early returns above still call it.
    out.close = std::move(close);
    return out;
  };
}

}  // namespace pluvo::app
