/*
 * Wires saved episode timelines and their rendered previews into the router. Start copies the
 * shared handles it needs, clears what interrupted preview writes left behind, and returns a
 * callback that builds both handlers over one EpisodeTimelines service. The documents and the
 * database are required for any route; the media facade only decides whether there is a streamer.
 */
#include "services/server/internal/app/features/episodes/module.h"

#include <memory>
#include <string>
#include <utility>

#include "services/server/internal/http/documents/episode_preview.h"
#include "services/server/internal/http/documents/episode_timelines.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/documents/episode_timelines.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::episodesmodule {

// A missing dependency is not an error here: the feature still starts, and its callback adds no
// routes.
Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<service::workspacestate::Service> state = shared.workspace_state;
  std::shared_ptr<sqldb::Handle> db = shared.workspace_repos.db;
  std::shared_ptr<const service::media::MediaAssets> media = shared.media_assets;
  std::shared_ptr<const service::assetcatalog::Library> library = shared.library;
  std::string fallback = shared.workspace_paths.EpisodePreviewCacheDir();
  // Runs during Start, before the callback has added a preview route that could be writing to the
  // directory. It must also come before fallback is moved into the capture below.
  http::documents::RemoveInterruptedPreviewWrites(/*cache_dir=*/"", fallback);
  return Feature{.routes = [state = std::move(state), db = std::move(db), media = std::move(media),
                            library = std::move(library),
                            fallback = std::move(fallback)](http::router::Handlers& handlers) {
    // These captures may be null, so they are tested before the first use; state comes before the
    // call on it.
    if (!state || !state->Documents() || !db) return;
    auto timelines = std::make_shared<const service::documents::EpisodeTimelines>(
        state->Documents(), std::make_shared<repository::projects::DocumentRecordRepository>(db));
    // Built before the preview routes because std::move(timelines) below leaves that pointer
    // empty. Its own routes are added last.
    http::documents::EpisodeTimelines timeline_handler =
        http::documents::NewEpisodeTimelines(timelines, repository::IsRecordNotFound);
    // The renderer takes the ffmpeg the media facade was configured with (YAML, then
    // environment); without the facade a playable timeline answers 503.
    std::shared_ptr<const http::documents::EpisodePreviewStreamer> streamer;
    // With no media the streamer stays null, yet the preview routes are still added.
    if (media) {
      streamer = std::make_shared<http::documents::FFmpegPreviewStreamer>(
          http::documents::FFmpegLocation{media->FfmpegPath(), media->FfmpegDir()});
    }
    handlers.feature_routes.push_back(http::documents::Routes(http::documents::NewEpisodePreview(
        http::documents::NewServiceEpisodePreviewTimelines(std::move(timelines)),
        http::documents::NewMediaAssetsEpisodePreviewStore(media, library), std::move(streamer),
        /*cache_dir=*/"", fallback)));
    handlers.feature_routes.push_back(http::documents::Routes(std::move(timeline_handler)));
  }};
}

}  // namespace pluvo::app::episodesmodule
