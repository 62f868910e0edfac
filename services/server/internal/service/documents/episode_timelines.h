// EpisodeTimelines: the saved episode timeline of each document, over the document
// service (its lock, registry and loaders) and the timeline rows. Reads take the lock
// shared, a save (behind the authoring guard; the last save wins) exclusively, and the
// resolve builds the document's episode afresh and merges the saved media into it.
//
//   EpisodeTimelines timelines(docs, records);
//   PLUVO_ASSIGN_OR_RETURN(auto saved, timelines.GetEpisodeTimelineState(ctx, pid, did));
//   if (!saved) { /* nothing saved yet */ }
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/service/documents/episode_timeline_records.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

class EpisodeTimelines {
 public:
  EpisodeTimelines(std::shared_ptr<const Service> documents,
                   std::shared_ptr<repository::projects::DocumentRecordRepository> records);

  // The same timelines seeing only the account's projects.
  [[nodiscard]] EpisodeTimelines ForAccount(std::string_view account_id) const;

  // nullopt when nothing was saved for the document.
  [[nodiscard]] Result<std::optional<EpisodeTimelineStateResponse>> GetEpisodeTimelineState(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  [[nodiscard]] Result<EpisodeTimelineStateResponse> SaveEpisodeTimelineState(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const SaveEpisodeTimelineStateRequest& request) const;
  // The record-not-found error for a document the project does not hold.
  [[nodiscard]] Result<EpisodeTimelineResolvedResponse> GetResolvedEpisodeTimelineState(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;

 private:
  Error StoreError() const;
  std::string ProjectDirUnlocked(const Context& ctx, std::string_view cleaned_id) const;

  std::shared_ptr<const Service> documents_;
  std::shared_ptr<repository::projects::DocumentRecordRepository> records_;
};

}  // namespace pluvo::service::documents
