// Handlers: the bag of handler groups and access checks the full router registers its
// routes from. The application's area builders fill it before the routes are bound; a
// slot that no builder fills stays empty and its routes answer as their group does
// without a service.
//
//   AreaBuilder system_routes = [&](Handlers& h) { h.health = NewHealth(ready, identity); };
//   Result<httpserver::Router> full = NewRouter(tree, {system_routes}, options);
#pragma once

#include <functional>
#include <optional>

#include "services/server/internal/http/middleware/project_read_only.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/spa.h"

namespace pluvo::http::router {

struct Handlers {
  // Read by the web account check and the web agent bridge.
  middleware::AccountProjectCheck require_account_project;
  middleware::AccountSessionCheck require_account_session;
  middleware::RunAuthorizer authorize_agent_run;
  // Read by the project read-only guard of the /api/v1 group.
  middleware::ProjectWriteCheck require_project_writable;

  std::optional<system::Health> health;
  // Filled by NewRouter itself.
  std::optional<system::SPA> web_assets;
};

// Fills some slots of the bag.
using AreaBuilder = std::function<void(Handlers& handlers)>;

}  // namespace pluvo::http::router
