// The per-request factory of the prompt-pack MCP route: the global authoring server, built
// only for a request whose run is the session's active account-wide run. Any other request
// (no session, a project session, a run that ended or was replaced) gets no server and a
// warn line.
//
//   http::mcproutes::ServerFactory factory = promptpack::PromptPackServerFactory(deps);
//   std::shared_ptr<sdk::Server> server = factory(req);   // nullptr: not entitled
#pragma once

#include <memory>

#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/promptpack/server.h"

namespace pluvo::mcpservers::promptpack {

struct PromptPackRouteDeps {
  std::shared_ptr<const service::promptpacks::PromptPackService> packs;
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<service::selections::Service> selections;
  std::shared_ptr<runtimeassets::PluginAssets> plugins;  // may be absent
  // Also an ActiveAgentRunResolver when it knows the sessions' live runs; without one no
  // request gets a server.
  std::shared_ptr<protocol::RuntimeConfigSource> runtime;
};

[[nodiscard]] http::mcproutes::ServerFactory PromptPackServerFactory(PromptPackRouteDeps deps);

}  // namespace pluvo::mcpservers::promptpack
