// The generation area's own routes: the table under /api/v1/generation with the
// account-wide notification routes inside it, the queue view and queue settings, session
// preferences, and the generation routes of one project (lists, selections, prompt preview,
// storyboard videos and its notifications).
//
//   handlers.feature_routes.push_back(generationroutes::Routes(NewGenerationTasks(service)));
#pragma once

#include "services/server/internal/http/generationroutes/generation_list_assets.h"
#include "services/server/internal/http/generationroutes/generation_preferences.h"
#include "services/server/internal/http/generationroutes/generation_queues.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::generationroutes {

void RegisterRoutes(routes::APIGroups& groups, const GenerationTasks& handler);
void RegisterRoutes(routes::APIGroups& groups, const GenerationPreferences& handler);
void RegisterRoutes(routes::APIGroups& groups, const GenerationQueues& handler);
void RegisterRoutes(routes::APIGroups& groups, const GenerationQueueSettings& handler);
void RegisterRoutes(routes::APIGroups& groups, const GenerationListAssets& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(GenerationTasks handler);
[[nodiscard]] routes::FeatureRoutes Routes(GenerationPreferences handler);
[[nodiscard]] routes::FeatureRoutes Routes(GenerationQueues handler);
[[nodiscard]] routes::FeatureRoutes Routes(GenerationQueueSettings handler);
[[nodiscard]] routes::FeatureRoutes Routes(GenerationListAssets handler);

}  // namespace pluvo::http::generationroutes
