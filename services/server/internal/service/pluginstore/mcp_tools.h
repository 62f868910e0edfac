// PluginMCPServers: the stdio MCP servers plug-ins declare beside their agent tools. For an
// agent tool session OpenMCPTools starts one declared server as a child process (the
// plug-in's entrypoint, or the command of a runtime resource action), connects to it as an
// MCP client over its standard streams, admits its tool catalog and turns each tool into a
// registration whose calls go to that server. InspectMCPTools does the same for the
// settings page and stops the server again once it has listed its tools.
//
// Limits of a catalog: 128 tools, names of 1 to 128 bytes unique in the server,
// descriptions of 16 KiB, input schemas of 128 KiB that are JSON objects of type "object";
// start-up and listing take 15 s together. A call result is at most 2 MiB. A call that
// fails after its context ended stops the server: its session is no longer usable.
//
//   auto servers = std::make_shared<PluginMCPServers>(plugins, configurations);
//   sessions.BindMCPTools(servers->Opener());
//   PLUVO_ASSIGN_OR_RETURN(auto tools, servers->InspectMCPTools(ctx, "acme.tools", "search"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/client/session.h"
#include "packages/modelplugins/pluginapi/agent_tools.h"
#include "packages/modelplugins/pluginapi/runtime_resources.h"
#include "services/server/internal/service/pluginstore/tool_config.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"

namespace pluvo::service::pluginstore {

inline constexpr size_t kMaxMCPTools = 128;
inline constexpr size_t kMaxMCPToolNameBytes = 128;
inline constexpr size_t kMaxMCPToolDescriptionBytes = 16384;
inline constexpr size_t kMaxMCPToolSchemaBytes = 131072;
inline constexpr size_t kMaxMCPResultBytes = 2097152;
inline constexpr std::chrono::seconds kMCPStartupTimeout{15};
inline constexpr std::string_view kMCPClientName = "quorvel-plugin-host";
inline constexpr std::string_view kMCPClientVersion = "1";

// InspectMCPTools answers only these two, tested by identity.
const Error& ErrMCPServerNotFound();
const Error& ErrMCPToolsUnavailable();

// "mcp_" + the first 16 bytes of SHA-256 of (server id + "/" + tool name) in hexadecimal:
// stable for one server and tool, different for two servers offering one name.
[[nodiscard]] std::string MCPToolID(std::string_view server_id, std::string_view tool_name);

// A use of a runtime resource action: the context the command runs under, the command,
// and the release that ends the use.
struct ToolRuntimeUse {
  Context ctx;
  modelplugins::pluginapi::RuntimeCommand command;
  Release release;
};
// (context, plug-in id, resource id, action) -> the use; the runtime manager's.
using ToolRuntimeResolver = std::function<Result<ToolRuntimeUse>(
    const Context& ctx, const std::string& plugin_id, const std::string& resource_id,
    const std::string& action)>;

class PluginMCPServers : public std::enable_shared_from_this<PluginMCPServers> {
 public:
  // startup_timeout bounds a server's start-up and listing together.
  PluginMCPServers(std::shared_ptr<ToolPlugins> plugins,
                   std::shared_ptr<ToolConfigurations> configurations,
                   std::chrono::milliseconds startup_timeout = kMCPStartupTimeout);

  // Set once at start-up; without it servers declared with a runtime action fail with
  // "plugin runtime host unavailable".
  void BindToolRuntime(ToolRuntimeResolver resolver);

  // Starts the server for a session; the stop function may be called any number of times
  // (only the first acts). The server also ends with ctx.
  [[nodiscard]] Result<MCPTools> OpenMCPTools(const Context& ctx,
                                              const modelplugins::pluginapi::AgentMCPServer& server,
                                              const ToolValueMap& values,
                                              const Installation& record);
  // OpenMCPTools for ToolSessions::BindMCPTools; holds the servers weakly.
  [[nodiscard]] MCPToolsOpener Opener();

  // The tools of one declared server, listed by starting it; the scope rule of agent runs
  // does not apply. Bounded by the package manager's control context.
  [[nodiscard]] Result<std::vector<mcp::client::Tool>> InspectMCPTools(
      const Context& ctx, const std::string& plugin_id, const std::string& server_id);

  // Shutdown waits for running tool listings (besides what the hooks waited for before).
  void FillHooks(ToolHooks* hooks);

 private:
  // listed, when given, receives the tool records as the server sent them.
  Result<MCPTools> Open(const Context& ctx, const modelplugins::pluginapi::AgentMCPServer& server,
                        const ToolValueMap& values, const Installation& record,
                        std::vector<mcp::client::Tool>* listed);

  std::shared_ptr<ToolPlugins> plugins_;
  std::shared_ptr<ToolConfigurations> configurations_;
  std::chrono::milliseconds startup_timeout_;
  std::mutex mu_;
  std::condition_variable idle_;
  ToolRuntimeResolver resolver_;  // guarded by mu_
  int listings_ = 0;              // guarded by mu_
};

}  // namespace pluvo::service::pluginstore
