// The generation service core as the generation MCP server's GenerationService.
//
//   auto service = CoreGenerationService(module->Service);
//   NewAgentGenerationServer(dir, "p1", service, "s1", "r1", store, "stdio");
#pragma once

#include <memory>

#include "services/server/internal/app/mcp/generation/generation_server.h"

namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core

namespace pluvo::app::mcp::generation {

// Null for a null core.
[[nodiscard]] std::shared_ptr<const GenerationService> CoreGenerationService(
    std::shared_ptr<const service::generation::core::GenerationService> core);

}  // namespace pluvo::app::mcp::generation
