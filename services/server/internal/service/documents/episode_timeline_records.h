// The saved episode timeline of a document as the editing desk reads and saves it, and
// the resolved episode: the document's episode with the saved timeline's media.
#pragma once

#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "services/server/internal/service/documents/episodes/episode_record.h"

namespace pluvo::service::documents {

struct EpisodeTimelineStateResponse {
  std::string workspace_dir;
  std::string project_id;
  std::string document_id;
  json::Raw episode;  // the saved JSON, as stored
  std::string created_at;
  std::string updated_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("workspaceDir", &EpisodeTimelineStateResponse::workspace_dir),
      json::Field("projectId", &EpisodeTimelineStateResponse::project_id, json::kOmitEmpty),
      json::Field("documentId", &EpisodeTimelineStateResponse::document_id),
      json::Field("episode", &EpisodeTimelineStateResponse::episode),
      json::Field("createdAt", &EpisodeTimelineStateResponse::created_at),
      json::Field("updatedAt", &EpisodeTimelineStateResponse::updated_at));
};

// Any JSON value under "episode", kept as its raw text.
struct SaveEpisodeTimelineStateRequest {
  json::Raw episode;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("episode", &SaveEpisodeTimelineStateRequest::episode));
};

struct EpisodeTimelineResolvedResponse {
  std::string workspace_dir;
  std::string project_id;
  std::string document_id;
  episodes::EpisodeRecord episode;
  std::string document_updated_at;
  std::string persisted_updated_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("workspaceDir", &EpisodeTimelineResolvedResponse::workspace_dir),
      json::Field("projectId", &EpisodeTimelineResolvedResponse::project_id, json::kOmitEmpty),
      json::Field("documentId", &EpisodeTimelineResolvedResponse::document_id),
      json::Field("episode", &EpisodeTimelineResolvedResponse::episode),
      json::Field("documentUpdatedAt", &EpisodeTimelineResolvedResponse::document_updated_at,
                  json::kOmitEmpty),
      json::Field("persistedUpdatedAt", &EpisodeTimelineResolvedResponse::persisted_updated_at,
                  json::kOmitEmpty));
};

}  // namespace pluvo::service::documents
