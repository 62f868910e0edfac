// The generation service core as the generation MCP server's GenerationService.
//
//   auto service = CoreGenerationService(module->Service);
//   NewAgentGenerationServer(dir, "p1", service, "s1", "r1", store, "stdio");
#pragma once

#include <memory>

#include "services/server/internal/mcpservers/generationtools/generation_server.h"
#include "services/server/internal/mcpservers/generationtools/web_generation.h"

namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core
namespace pluvo::service::documents {
class Service;
}  // namespace pluvo::service::documents

namespace pluvo::mcpservers::generationtools {

// Null for a null core.
[[nodiscard]] std::shared_ptr<const GenerationService> CoreGenerationService(
    std::shared_ptr<const service::generation::core::GenerationService> core);

// The web wrapper's services for an account: the core's and the documents' account views and
// the agent application's document scopes (null without an agent application).
[[nodiscard]] std::function<WebGenerationDeps(std::string_view account_id)> CoreWebGenerationDeps(
    std::shared_ptr<const service::generation::core::GenerationService> core,
    std::shared_ptr<const service::documents::Service> documents,
    std::shared_ptr<const DocumentToolScopeSource> scopes);

}  // namespace pluvo::mcpservers::generationtools
