// The /mcp route's server factory: one external server over the running application's
// workspace, skill registry and pack scopes, built by the first request and shared by every
// later one. A build failure is logged "external mcp http server unavailable", the request
// gets no server and the next request builds anew.
//
//   http::mcproutes::ServerFactory external = ExternalServerFactory(deps);
//   http::mcproutes::MCP group = http::mcproutes::MCP::New(token, external, document, generation);
#pragma once

#include <memory>

#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::external {

struct ExternalRouteDeps {
  std::shared_ptr<service::workspacestate::Service> workspace;
  std::shared_ptr<protocol::EventPublisher> events;  // may be absent
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes;
};

[[nodiscard]] http::mcproutes::ServerFactory ExternalServerFactory(ExternalRouteDeps deps);

}  // namespace pluvo::mcpservers::external
