// The episodes feature's own routes on the project group, below /workspace/episodes/:documentId:
// the preview video at /preview.mp4, and the saved timeline, its resolved form and its save.
//
//   handlers.feature_routes.push_back(documents::Routes(NewEpisodePreview(...)));
//   handlers.feature_routes.push_back(documents::Routes(NewEpisodeTimelines(timelines, missing)));
#pragma once

#include "services/server/internal/http/documents/episode_preview.h"
#include "services/server/internal/http/documents/episode_timelines.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::documents {

void RegisterRoutes(routes::APIGroups& groups, const EpisodePreview& handler);
void RegisterRoutes(routes::APIGroups& groups, const EpisodeTimelines& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(EpisodePreview handler);
[[nodiscard]] routes::FeatureRoutes Routes(EpisodeTimelines handler);

}  // namespace pluvo::http::documents
