// The per-request factory of the plug-in tools MCP route. A request gets a server only when
// the session's active run in the named project is exactly the requested run and the plug-in
// service holds a tool session for that project, session and run; its run check fails every
// later call once that run is no longer active.
//
//   http::mcproutes::ServerFactory factory = plugintools::PluginToolsFactory(deps);
//   std::shared_ptr<sdk::Server> server = factory(req);   // nullptr: not entitled
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/plugintools/server.h"

namespace pluvo::mcpservers::plugintools {

// (context, session id, project id) -> the session's active run in that project, or nullopt.
using ActiveRunResolver = std::function<std::optional<std::string>(
    const Context& ctx, std::string_view session_id, std::string_view project_id)>;

struct FactoryDependencies {
  std::shared_ptr<const service::pluginstore::ToolSessions> sessions;
  std::shared_ptr<service::selections::Service> selections;
  std::shared_ptr<service::events::EventPublisher> events;
  // Absent: no request gets a server.
  ActiveRunResolver active_run;
};

[[nodiscard]] http::mcproutes::ServerFactory PluginToolsFactory(FactoryDependencies deps);

}  // namespace pluvo::mcpservers::plugintools
