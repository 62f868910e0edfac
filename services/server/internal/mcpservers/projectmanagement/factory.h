// The per-request factory of the project management MCP route. Only the account-wide agent
// gets a server: a request naming a project, or without session or run, gets none, as does
// a session without an active global run. The server is bound to the run that is active when
// it is built; its run check fails every later call once that run is no longer active.
//
//   http::mcproutes::ServerFactory factory = projectmanagement::ProjectManagementFactory(deps);
//   std::shared_ptr<sdk::Server> server = factory(req);   // nullptr: not entitled
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/projectmanagement/server.h"

namespace pluvo::mcpservers::projectmanagement {

// (context, session id) -> the session's active run in the global scope, or nullopt.
using GlobalRunResolver =
    std::function<std::optional<std::string>(const Context& ctx, std::string_view session_id)>;

struct FactoryDependencies {
  std::shared_ptr<const service::projects::ProjectMetadataOperations> store;
  std::shared_ptr<service::events::EventPublisher> events;
  // Absent: no request gets a server.
  GlobalRunResolver active_run;
};

[[nodiscard]] http::mcproutes::ServerFactory ProjectManagementFactory(FactoryDependencies deps);

}  // namespace pluvo::mcpservers::projectmanagement
