// The system area's own routes on the API group: health, announcements, active work,
// capabilities, the system prompt catalog with its run report, and internal event
// publishing; and the web client's fixed files at the router's root.
//
//   handlers.feature_routes.push_back(system::Routes(system::NewHealth(ready, identity)));
//   handlers.feature_routes.push_back(system::Routes(system::Capabilities(service)));
#pragma once

#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/system/endpoints.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/spa.h"

namespace pluvo::http::system {

void RegisterRoutes(routes::APIGroups& groups, const Health& handler);
void RegisterRoutes(routes::APIGroups& groups, const Announcements& handler);
void RegisterRoutes(routes::APIGroups& groups, const ActiveTasks& handler);
void RegisterRoutes(routes::APIGroups& groups, const Capabilities& handler);
void RegisterRoutes(routes::APIGroups& groups, const SystemPrompts& handler);
void RegisterRoutes(routes::APIGroups& groups, const InternalEvents& handler);
void RegisterRoutes(routes::APIGroups& groups, const SPA& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(Health handler);
[[nodiscard]] routes::FeatureRoutes Routes(Announcements handler);
[[nodiscard]] routes::FeatureRoutes Routes(ActiveTasks handler);
[[nodiscard]] routes::FeatureRoutes Routes(Capabilities handler);
[[nodiscard]] routes::FeatureRoutes Routes(SystemPrompts handler);
[[nodiscard]] routes::FeatureRoutes Routes(InternalEvents handler);
[[nodiscard]] routes::FeatureRoutes Routes(SPA handler);

}  // namespace pluvo::http::system
