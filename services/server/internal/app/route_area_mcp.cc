#include "services/server/internal/app/mcp/document/factory.h"
#include "services/server/internal/app/mcp/external/factory.h"
#include "services/server/internal/app/mcp/generation/core_service.h"
#include "services/server/internal/app/mcp/generation/factory.h"
#include "services/server/internal/app/mcp/protocol/document_config.h"
#include "services/server/internal/app/route_areas.h"

namespace pluvo::app {

http::router::AreaBuilder MCPRouteArea(
    std::string bridge_token, std::string bridge_url,
    std::shared_ptr<service::generation::core::GenerationService> generation,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  namespace gen = mcp::generation;
  std::shared_ptr<service::documents::Service> documents =
      workspace ? workspace->Documents() : nullptr;
  // The agent application's document scopes do not exist yet: the web target's tools refuse
  // with "active account required" until they do.
  gen::GenerationRouteDeps generation_deps{
      .generation = gen::CoreGenerationService(generation),
      .web = gen::CoreWebGenerationDeps(generation, documents, nullptr),
      .selections = workspace ? workspace->Selections() : nullptr,
      .runtime = mcp::protocol::NewStaticRuntimeConfigSource(std::move(bridge_url), bridge_token,
                                                             workspace ? workspace->Dir() : "")};
  // Without the agent application the document tools answer "Agent application unavailable".
  mcp::document::DocumentRouteDeps document_deps{.workspace = workspace,
                                                 .skills = skills,
                                                 .scopes = scopes,
                                                 .runtime = generation_deps.runtime};
  // The external tools publish nothing, so the server needs no event publisher.
  mcp::external::ExternalRouteDeps external_deps{
      .workspace = workspace, .skills = std::move(skills), .scopes = std::move(scopes)};
  return [bridge_token = std::move(bridge_token),
          external = mcp::external::ExternalServerFactory(std::move(external_deps)),
          document = mcp::document::DocumentServerFactory(std::move(document_deps)),
          generation = gen::GenerationServerFactory(std::move(generation_deps))](
             http::router::Handlers& handlers) {
    handlers.mcp = http::mcp::MCP::New(bridge_token, external, document, generation);
  };
}

}  // namespace pluvo::app
