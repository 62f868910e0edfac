/*
 * Assembles the draft export of saved episode timelines and hands it to the router. Start builds
 * the export service only when the documents, the workspace database and the media facade are all
 * present, and otherwise leaves the pointer null. The returned route closure holds that pointer
 * and registers nothing when it is null, so a workspace without these parts still starts.
 * Leftovers of interrupted exports are swept during Start, before the routes are handed out, and a
 * failed sweep does not stop the start.
 */
#include "services/server/internal/app/features/jianyingdrafts/module.h"

#include <memory>
#include <utility>

#include "packages/base/interrupted_writes.h"
#include "packages/jianyingdraft/ffprobe_reader.h"
#include "services/server/internal/http/documents/jianying_draft.h"
#include "services/server/internal/http/documents/jianying_draft_routes.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/documents/episode_timelines.h"
#include "services/server/internal/service/draftexport/facade_stores.h"
#include "services/server/internal/service/draftexport/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::jianyingmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<const service::draftexport::Service> drafts;
  // The export reads the saved episode timelines of the documents; without them, or without
  // the media facade that holds the clips, there is nothing to export.
  if (shared.workspace_state && shared.workspace_state->Documents() && shared.workspace_repos.db &&
      shared.media_assets) {
    auto timelines = service::draftexport::NewEpisodeTimelineStore(
        std::make_shared<const service::documents::EpisodeTimelines>(
            shared.workspace_state->Documents(),
            std::make_shared<repository::projects::DocumentRecordRepository>(
                shared.workspace_repos.db)));
    std::shared_ptr<const service::media::MediaAssets> media = shared.media_assets;
    // The library is not part of the condition above, so it may be passed on as null, and so may
    // the settings store below.
    std::shared_ptr<const service::assetcatalog::Library> library = shared.library;
    drafts = service::draftexport::NewService(
        std::move(timelines), service::draftexport::NewMediaAssetsStore(media, library),
        shared.settings ? service::draftexport::NewSettingsServiceStore(shared.settings) : nullptr,
        std::make_shared<const jianyingdraft::FFProbeReader>("", shared.config.ffmpeg_bin_dir));
    // No export of this process has begun: what a killed one left in the root goes now.
    (void)drafts->SweepInterruptedExports(Context::Background(), ProcessStartTime());
  }
  // Capturing the pointer by value keeps the service alive for as long as the router holds this
  // closure.
  return Feature{.routes = [drafts](http::router::Handlers& handlers) {
    if (!drafts) return;
    handlers.feature_routes.push_back(
        http::documents::JianyingDraftRoutes(http::documents::NewJianyingDraft(drafts)));
  }};
}

}  // namespace pluvo::app::jianyingmodule
