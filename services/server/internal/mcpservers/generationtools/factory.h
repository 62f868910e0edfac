// The generation MCP route's server factory: one server per HTTP request, for the route's
// project, the query's session and the session's live run (else the query's run). A request
// bound to an account gets the web target's narrowed server over that account's services.
//
//   http::mcproutes::ProjectServerFactory generation = GenerationServerFactory(deps);
//   http::mcproutes::MCP group = http::mcproutes::MCP::New(token, nullptr, nullptr, generation);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/generationtools/web_generation.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"

namespace pluvo::mcpservers::generationtools {

struct GenerationRouteDeps {
  std::shared_ptr<const GenerationService> generation;
  // The web wrapper's services bound to one account.
  std::function<WebGenerationDeps(std::string_view account_id)> web;
  std::shared_ptr<const service::selections::Service> selections;
  // The workspace directory and the live run of a session.
  std::shared_ptr<protocol::RuntimeConfigSource> runtime;
};

// Answers no server when construction fails (logged as "generation mcp http server
// unavailable").
[[nodiscard]] http::mcproutes::ProjectServerFactory GenerationServerFactory(
    GenerationRouteDeps deps);

}  // namespace pluvo::mcpservers::generationtools
