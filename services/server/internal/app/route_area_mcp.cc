#include "services/server/internal/app/route_areas.h"

namespace pluvo::app {

http::router::AreaBuilder MCPRouteArea(std::string bridge_token) {
  return [bridge_token = std::move(bridge_token)](http::router::Handlers& handlers) {
    handlers.mcp = http::mcp::MCP::New(bridge_token, nullptr, nullptr, nullptr);
  };
}

}  // namespace pluvo::app
