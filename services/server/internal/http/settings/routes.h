// The settings area's own routes: the model plug-in package manager with its plug-ins' tool
// configuration, management and page sessions (and the pages' files at the router's root),
// provider API keys, sign-ins and generation provider setups, and the Settings group of
// runtime projects, the coding agent's MCP servers, the JianYing drafts folder, model
// platforms and connections, the pi account and UI preferences.
//
//   handlers.feature_routes.push_back(settings::Routes(settings::NewModelPlugins(store, ext)));
#pragma once

#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/provider_credentials.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::settings {

void RegisterRoutes(routes::APIGroups& groups, const ModelPlugins& handler);
void RegisterRoutes(routes::APIGroups& groups, const ProviderCredentials& handler);
void RegisterRoutes(routes::APIGroups& groups, const Settings& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(ModelPlugins handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProviderCredentials handler);
[[nodiscard]] routes::FeatureRoutes Routes(Settings handler);

}  // namespace pluvo::http::settings
