/*
 * Hands the HTTP side a callback that builds an external MCP server anew on each call from the
 * route's dependencies; when the build fails, the error is logged and the callback answers with a
 * null server.
 */
#include "services/server/internal/app/mcp/external/factory.h"

#include <string>
#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/app/mcp/external/server.h"

namespace pluvo::app::mcp::external {

http::mcp::ServerFactory ExternalServerFactory(ExternalRouteDeps deps) {
  // Copies of the callback share this one constant object, which lives as long as any of them
  // does.
  auto shared = std::make_shared<const ExternalRouteDeps>(std::move(deps));
  return [shared](httpserver::Request&) -> std::shared_ptr<::pluvo::mcp::sdk::Server> {
    const ExternalRouteDeps& d = *shared;
    Result<BuiltExternalServer> built =
        NewExternalServerFromWorkspace(d.workspace, "http", d.events, d.skills, d.scopes);
    if (!built.ok()) {
      log::Default().Error("external mcp http server unavailable",
                           {{"workspace_dir", d.workspace ? d.workspace->Dir() : std::string()},
                            {"error", built.error().Message()}});
      return nullptr;
    }
    return built->server;
  };
}

}  // namespace pluvo::app::mcp::external
