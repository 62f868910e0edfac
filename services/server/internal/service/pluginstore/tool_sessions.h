// Agent tool sessions: the plug-in tools one agent run may call. OpenTools collects, once,
// the tools that every enabled and ready plug-in offers in the run's scope (tools run by
// the plug-in's tool executable, by a built-in executor, or served by its MCP servers),
// keeps a lease on each contributing plug-in and enters the session under its run id; one
// session per run id. Execute checks a call's arguments, bounds it by the tool's declared
// time-out and runs it with a host limited to the plug-in's declared host services. Close
// waits for running calls, stops the MCP servers and gives the leases back.
//
//   ToolSessions sessions(ToolPluginsOf(manager, builtins), configurations);
//   PLUVO_ASSIGN_OR_RETURN(auto session, sessions.OpenTools(ctx, project, sid, rid, host));
//   PLUVO_ASSIGN_OR_RETURN(ToolResult r, session->Execute(ctx, name, json::Raw(args)));
//   session->Close();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/agent_tools.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/pluginstore/lease.h"
#include "services/server/internal/service/pluginstore/tool_config.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore {

// "plugin_" + the first 8 bytes of SHA-256 of the plug-in id in hexadecimal + "_" + tool
// id: tools of two plug-ins never share a name.
[[nodiscard]] std::string ToolName(std::string_view plugin_id, std::string_view tool_id);

// One tool offered in one run.
struct ToolRegistration {
  std::string name;
  std::string plugin_id;
  modelplugins::pluginapi::AgentTool declaration;
  json::Raw input_schema;  // MCP tools only; their server checks the arguments

  // Host side: how a call runs.
  std::string executable;  // the plug-in directory joined with the manifest's entrypoint
  ToolValueMap values;     // the plug-in's configuration, sent with every call
  std::shared_ptr<modelplugins::pluginapi::ToolExecutor> executor;
  std::vector<std::string> host_services;
};

// The tools of one MCP server opened for a session, and its stop function.
struct MCPTools {
  std::vector<ToolRegistration> tools;
  std::function<void()> stop;
};
// Starts a plug-in's MCP server for a session and lists its tools.
using MCPToolsOpener = std::function<Result<MCPTools>(
    const Context& ctx, const modelplugins::pluginapi::AgentMCPServer& server,
    const ToolValueMap& values, const Installation& record)>;

class ToolSession {
 public:
  ~ToolSession();
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  const modelplugins::pluginapi::ToolScope& Scope() const { return scope_; }
  // In session order.
  [[nodiscard]] std::vector<ToolRegistration> Registrations() const { return tools_; }

  [[nodiscard]] Result<modelplugins::pluginapi::ToolResult> Execute(const Context& ctx,
                                                                    std::string_view tool_name,
                                                                    const json::Raw& arguments);

  // Once, from any thread: returns after every running call has returned.
  void Close();

 private:
  friend class ToolSessions;
  ToolSession() = default;

  std::shared_ptr<modelplugins::pluginapi::ToolHost> CallHost(const Context& call_ctx,
                                                              const ToolRegistration& tool,
                                                              Release* end);
  void Finish();

  modelplugins::pluginapi::ToolScope scope_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration stop_service_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // guarded by mu_
  std::once_flag once_;
  std::vector<ToolRegistration> tools_;
  std::vector<Release> releases_;
  std::vector<std::function<void()>> connections_;
  std::function<void()> remove_;
  LeaseAcquirer admit_;
  std::shared_ptr<modelplugins::pluginapi::ToolHost> host_;
};

class ToolSessions {
 public:
  ToolSessions(std::shared_ptr<ToolPlugins> plugins,
               std::shared_ptr<ToolConfigurations> configurations);

  // The starter of plug-in MCP servers; without one, MCP servers are left out.
  void BindMCPTools(MCPToolsOpener opener);
  // The package manager's shutdown reaches the sessions through these hooks.
  void FillHooks(ToolHooks* hooks);

  // host (may be null) answers the tools' host callbacks; an InvocationHost gives each
  // call a host of its own.
  [[nodiscard]] Result<std::shared_ptr<pluginstore::ToolSession>> OpenTools(
      const Context& ctx, const std::string& project_id, const std::string& session_id,
      const std::string& run_id, std::shared_ptr<modelplugins::pluginapi::ToolHost> host);

  // The open session of the run when its scope matches all three exactly.
  [[nodiscard]] std::shared_ptr<pluginstore::ToolSession> ToolSession(
      const std::string& project_id, const std::string& session_id,
      const std::string& run_id) const;

 private:
  struct Runs {
    std::mutex mu;
    std::condition_variable opened;
    bool closed = false;
    int opening = 0;
    std::map<std::string, std::shared_ptr<pluginstore::ToolSession>> sessions;
  };

  bool Closed() const;
  void Collect(pluginstore::ToolSession& session);

  std::shared_ptr<ToolPlugins> plugins_;
  std::shared_ptr<ToolConfigurations> configurations_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  MCPToolsOpener open_mcp_;  // set before sessions open
};

}  // namespace pluvo::service::pluginstore
