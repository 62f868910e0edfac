// The router options both routers share, derived from the application configuration
// alone, and the edition word of the runtime extensions.
//
//   http::router::RouterOptions options = HTTPOptions(config);
//   options.health_identity.port;   // the bound port
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/server/internal/app/config.h"
#include "services/server/internal/http/router/router.h"

namespace pluvo::app {

inline constexpr char kCommunityEdition[] = "community";

// The first extension's non-blank name, lower-cased; "community" without one.
[[nodiscard]] std::string EditionName(
    const std::vector<std::shared_ptr<http::router::RuntimeExtension>>& extensions);

// Debug routes, web mode and origin, sidecar and bridge tokens, edition and the health
// identity; the extensions and their services are left for the real router.
[[nodiscard]] http::router::RouterOptions HTTPOptions(const Config& config);

}  // namespace pluvo::app
