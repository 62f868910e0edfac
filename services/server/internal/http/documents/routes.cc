#include "services/server/internal/http/documents/routes.h"

#include <utility>

namespace pluvo::http::documents {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const EpisodePreview& handler) {
  const EpisodePreview preview = handler;
  groups.project.Get(
      "/workspace/episodes/:documentId/preview.mp4",
      [preview](Request& req, ResponseWriter& w) { preview.HandleEpisodePreviewStream(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const EpisodeTimelines& handler) {
  const EpisodeTimelines ep = handler;
  httpserver::RouteGroup& project = groups.project;
  project.Get("/workspace/episodes/:documentId",
              [ep](Request& req, ResponseWriter& w) { ep.HandleGetEpisodeTimelineState(req, w); });
  project.Get("/workspace/episodes/:documentId/resolved", [ep](Request& req, ResponseWriter& w) {
    ep.HandleGetResolvedEpisodeTimelineState(req, w);
  });
  project.Put("/workspace/episodes/:documentId",
              [ep](Request& req, ResponseWriter& w) { ep.HandlePutEpisodeTimelineState(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(EpisodePreview handler) {
  return routes::BindRoutes<EpisodePreview>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(EpisodeTimelines handler) {
  return routes::BindRoutes<EpisodeTimelines>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::documents
