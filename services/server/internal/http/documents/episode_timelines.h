// EpisodeTimelines: the handlers through which the editing desk reads, saves and resolves
// a document's saved episode timeline. Each works on the timelines bound to the request's
// account when there is one.
//
//   EpisodeTimelines group = NewEpisodeTimelines(timelines, repository::IsRecordNotFound);
//   project.Get("/workspace/episodes/:documentId", [group](auto& req, auto& w) {
//     group.HandleGetEpisodeTimelineState(req, w);
//   });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/documents/episode_timelines.h"

namespace pluvo::http::documents {

class EpisodeTimelines {
 public:
  EpisodeTimelines(std::shared_ptr<const service::documents::EpisodeTimelines> timelines,
                   ErrorPredicate is_not_found);

  // GET /workspace/episodes/:documentId: data null when nothing was saved.
  void HandleGetEpisodeTimelineState(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /workspace/episodes/:documentId with {"episode": any JSON}.
  void HandlePutEpisodeTimelineState(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /workspace/episodes/:documentId/resolved.
  void HandleGetResolvedEpisodeTimelineState(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const;

 private:
  service::documents::EpisodeTimelines Timelines(const httpserver::Request& req) const;

  std::shared_ptr<const service::documents::EpisodeTimelines> timelines_;
  ErrorPredicate is_not_found_;
};

[[nodiscard]] EpisodeTimelines NewEpisodeTimelines(
    std::shared_ptr<const service::documents::EpisodeTimelines> timelines,
    ErrorPredicate is_not_found);

}  // namespace pluvo::http::documents
