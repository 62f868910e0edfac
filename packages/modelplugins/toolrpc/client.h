// Client: runs one request against a plug-in's tool executable. Each request starts a fresh
// process, writes one request line to it, answers its host callbacks (one at a time) while
// it runs and takes its one final reply; the request succeeds only when the process then
// exits with status 0 and closes its output. Nothing outlives a request, so one Client
// serves any number of threads at once. The caller's context is the only time limit.
//
//   toolrpc::Client client{.executable = dir + "/bin/tool"};
//   PLUVO_ASSIGN_OR_RETURN(pluginapi::ToolResult result, client.Execute(ctx, request));
//   toolrpc::Client manage{.executable = exe, .args = management.args};
//   PLUVO_ASSIGN_OR_RETURN(pluginapi::ControlResult done, manage.Control(ctx, action));
#pragma once

#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/control_request.h"
#include "packages/modelplugins/pluginapi/control_results.h"
#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::modelplugins::toolrpc {

struct Client {
  std::string executable;         // absolute; the process runs in its directory
  std::vector<std::string> args;  // empty for agent tool calls

  // Method "tools.call"; host callbacks go to request.host when it is set. "invalid tool
  // result" when the final reply is not a tool result.
  [[nodiscard]] Result<pluginapi::ToolResult> Execute(const Context& ctx,
                                                      const pluginapi::ToolRequest& request) const;

  // Method "management.call" with the action's id, arguments and values; host callbacks go
  // to request.host and progress reports to request.progress, when set. "invalid control
  // result" when the final reply is not a control result.
  [[nodiscard]] Result<pluginapi::ControlResult> Control(
      const Context& ctx, const pluginapi::ControlRequest& request) const;
};

}  // namespace pluvo::modelplugins::toolrpc
