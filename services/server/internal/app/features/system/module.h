// The system area of serve: health, with the build identity and the public text of readiness
// errors, announcements, active work, capabilities, the system prompt catalog with its run
// report, and internal event publishing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/server/internal/app/feature.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/service/promptcatalog/catalog.h"

namespace pluvo::app::systemmodule {

// What the system endpoints read through; each one left empty leaves its routes to answer
// that the service is unavailable (or leaves them out, for the internal publish route).
struct EndpointServices {
  // The online business service's API base URL, for announcements.
  std::string announcement_base_url;
  // The agent bridge token child processes present when they publish events.
  std::string bridge_token;  // a secret: never logged
  std::shared_ptr<http::agentroutes::API> api;
  std::shared_ptr<const service::generation::core::GenerationService> generation;
  // Catalog entries after the two system instructions: the MCP server instructions and the
  // material built at run time.
  service::promptcatalog::Loader more_system_prompts;
};

// The catalog's sources: the two system instructions, then what more gives.
[[nodiscard]] Result<std::vector<service::promptcatalog::Entry>> LoadSystemPromptSources(
    const Context& ctx, const service::promptcatalog::Loader& more);

// The catalog entries after the two system instructions: the six MCP server instructions,
// then three entries that describe material built at run time, without content.
[[nodiscard]] Result<std::vector<service::promptcatalog::Entry>> MCPAndRuntimePromptSources(
    const Context& ctx);

// The system routes over their services; health reports readiness in the answer's form of
// the target.
[[nodiscard]] http::router::AreaBuilder Routes(http::system::ReadinessFunc readiness,
                                               http::system::HealthIdentity identity,
                                               http::system::PublicMessageFunc public_message,
                                               bool web_target, EndpointServices services = {});

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::systemmodule
