/*
 * Gathers the dependencies of the generation, document and external servers and returns the step
 * that creates the endpoints from them. The factories are made once, while the step is composed;
 * running it only joins them with the bridge token. One runtime source and one document-scope
 * source serve both the generation and the document server, while the external server gets
 * neither.
 */
#include "services/server/internal/app/features/mcp/areas.h"
#include "services/server/internal/app/mcpsources/mcp_sources.h"
#include "services/server/internal/mcpservers/document/factory.h"
#include "services/server/internal/mcpservers/external/factory.h"
#include "services/server/internal/mcpservers/generationtools/core_service.h"
#include "services/server/internal/mcpservers/generationtools/factory.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"

namespace pluvo::app::mcpmodule {

MCPStep MCPEndpoints(std::string bridge_token,
                     std::shared_ptr<const http::agentroutes::API> agent_api,
                     std::shared_ptr<service::generation::core::GenerationService> generation,
                     std::shared_ptr<service::workspacestate::Service> workspace,
                     std::shared_ptr<const service::skill::Registry> skills,
                     std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  namespace gen = mcpservers::generationtools;
  // Stays null without a workspace and is passed on like that to the generation server's web
  // dependencies.
  std::shared_ptr<service::documents::Service> documents =
      workspace ? workspace->Documents() : nullptr;
  // The facade gives the bridge defaults, the session's live run and a per-run event bus
  // over the broker, so cards and document events reach the run's stream.
  std::shared_ptr<mcpservers::protocol::RuntimeConfigSource> runtime =
      agent_api ? mcpsources::NewRuntimeConfigSource(agent_api) : nullptr;
  std::shared_ptr<const gen::DocumentToolScopeSource> tool_scopes =
      agent_api ? mcpsources::NewDocumentToolScopeSource(agent_api->AgentApplication()) : nullptr;
  gen::GenerationRouteDeps generation_deps{
      .generation = gen::CoreGenerationService(generation),
      .web = gen::CoreWebGenerationDeps(generation, documents, tool_scopes),
      .selections = workspace ? workspace->Selections() : nullptr,
      .runtime = runtime};
  // skills and scopes are copied here because external_deps below moves them; built in the other
  // order, the document server would get neither.
  mcpservers::document::DocumentRouteDeps document_deps{
      .workspace = workspace, .skills = skills, .scopes = scopes, .runtime = runtime};
  if (tool_scopes) {
    // The callback owns a reference to tool_scopes, so the source outlives this function; without
    // an agent facade document_scope stays unset.
    document_deps.document_scope = [tool_scopes](const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view run_id) {
      return tool_scopes->DocumentToolScope(ctx, project_id, session_id, run_id);
    };
  }
  // The external tools publish nothing, so the server needs no event publisher.
  mcpservers::external::ExternalRouteDeps external_deps{
      .workspace = workspace, .skills = std::move(skills), .scopes = std::move(scopes)};
  // Inside the closure, generation is the server factory and no longer the service of that name
  // passed to the function.
  return [bridge_token = std::move(bridge_token),
          external = mcpservers::external::ExternalServerFactory(std::move(external_deps)),
          document = mcpservers::document::DocumentServerFactory(std::move(document_deps)),
          generation = gen::GenerationServerFactory(std::move(generation_deps))](
             std::optional<http::mcproutes::MCP>& mcp) {
    // Assigns instead of extending: whatever mcp held before is replaced, so run after another
    // step it would discard that step's factories.
    mcp = http::mcproutes::MCP::New(bridge_token, external, document, generation);
  };
}

}  // namespace pluvo::app::mcpmodule
