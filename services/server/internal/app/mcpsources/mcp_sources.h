// The facade in the shapes the MCP server factories take: the runtime settings of an MCP
// request (bridge URL and token, workspace, per-run event buses) with the session's live
// run, and the document scope of a run's document tools.
//
//   auto runtime = mcpsources::NewRuntimeConfigSource(api);
//   deps.scopes = mcpsources::NewDocumentToolScopeSource(api->AgentApplication());
#pragma once

#include <memory>

#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/mcpservers/generationtools/web_generation.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"

namespace pluvo::app::mcpsources {

// Also an ActiveAgentRunResolver; the source holds the facade.
[[nodiscard]] std::shared_ptr<mcpservers::protocol::RuntimeConfigSource> NewRuntimeConfigSource(
    std::shared_ptr<const http::agentroutes::API> api);

// Null without an agent application, so that the tools refuse run-scoped work.
[[nodiscard]] std::shared_ptr<const mcpservers::generationtools::DocumentToolScopeSource>
NewDocumentToolScopeSource(std::shared_ptr<service::agentapp::AgentApplication> application);

}  // namespace pluvo::app::mcpsources
