// EpisodePreview: GET /workspace/episodes/:documentId/preview.mp4 plays the ready video
// clips of a saved timeline, in start order, as one MP4. The render is cached under a key
// of the source files' paths, sizes and modification times, one render per key at a
// time, and served with byte ranges.
//
//   EpisodePreview preview = NewEpisodePreview(timelines, media, streamer);
//   project.Get("/workspace/episodes/:documentId/preview.mp4", [preview](auto& req, auto& w) {
//     preview.HandleEpisodePreviewStream(req, w);
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/ffmpeg_preview_streamer.h"
#include "services/server/internal/service/documents/episode_timelines.h"
#include "services/server/internal/service/media/clip_assets.h"

namespace pluvo::service::media {
class MediaAssets;
}  // namespace pluvo::service::media
namespace pluvo::service::assetcatalog {
class Library;
}  // namespace pluvo::service::assetcatalog

namespace pluvo::http::documents {

class EpisodePreviewTimelineStore {
 public:
  virtual ~EpisodePreviewTimelineStore() = default;
  [[nodiscard]] virtual Result<std::optional<service::documents::EpisodeTimelineStateResponse>>
  GetEpisodeTimelineState(const Context& ctx, std::string_view project_id,
                          std::string_view document_id) const = 0;
};

// The fields of a media record the preview reads.
struct MediaAsset {
  std::string id;
  std::string kind;        // "video" for videos
  std::string project_id;  // empty for assets without a project
};

// A leased local file; release is called once the answer has been written.
struct LeasedFile {
  std::string path;
  std::function<void()> release;
};

class EpisodePreviewMediaStore {
 public:
  virtual ~EpisodePreviewMediaStore() = default;
  // nullopt when there is no such asset.
  [[nodiscard]] virtual Result<std::optional<MediaAsset>> Get(const Context& ctx,
                                                              std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::string> ServeFilePath(const MediaAsset& asset) const = 0;
  // Stores that lease their files answer true and give AcquireFile instead.
  virtual bool LeasesFiles() const { return false; }
  [[nodiscard]] virtual Result<LeasedFile> AcquireFile(const Context& ctx,
                                                       const MediaAsset& asset) const;
  // Whether the project may play the asset: never one naming another project; one naming
  // none as the store's library decides (stores without one admit it).
  [[nodiscard]] virtual Result<bool> MayUse(const Context& ctx, std::string_view project_id,
                                            const MediaAsset& asset) const;
};

class EpisodePreview {
 public:
  EpisodePreview(std::shared_ptr<const EpisodePreviewTimelineStore> timelines,
                 std::shared_ptr<const EpisodePreviewMediaStore> media,
                 std::shared_ptr<const EpisodePreviewStreamer> streamer, std::string cache_dir,
                 std::string fallback_cache_dir = "");

  void HandleEpisodePreviewStream(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const EpisodePreviewTimelineStore> timelines_;
  std::shared_ptr<const EpisodePreviewMediaStore> media_;
  std::shared_ptr<const EpisodePreviewStreamer> streamer_;
  std::string cache_dir_;
  std::string fallback_cache_dir_;
};

// cache_dir empty: "quorvel-episode-preview" in the user's cache directory, or, when that
// cannot be made (no home, say), fallback_cache_dir (the workspace's own cache).
[[nodiscard]] EpisodePreview NewEpisodePreview(
    std::shared_ptr<const EpisodePreviewTimelineStore> timelines,
    std::shared_ptr<const EpisodePreviewMediaStore> media,
    std::shared_ptr<const EpisodePreviewStreamer> streamer, std::string cache_dir = "",
    std::string fallback_cache_dir = "");

// Removes what a kill left of the renders in every cache directory NewEpisodePreview may
// choose with these arguments; called once as the process starts.
void RemoveInterruptedPreviewWrites(const std::string& cache_dir,
                                    const std::string& fallback_cache_dir);

// The media facade's video assets, their files leased while a preview is made and sent;
// null without a facade. The library's own assets play only in a project linked to them,
// or in any project of the account whose library holds them.
[[nodiscard]] std::shared_ptr<const EpisodePreviewMediaStore> NewMediaAssetsEpisodePreviewStore(
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::Library> library);

// The saved timelines of the document service.
[[nodiscard]] std::shared_ptr<const EpisodePreviewTimelineStore> NewServiceEpisodePreviewTimelines(
    std::shared_ptr<const service::documents::EpisodeTimelines> timelines);

// The trimmed video URLs of the ready clips of the first video track, by start time.
[[nodiscard]] Result<std::vector<std::string>> PlayableEpisodeVideoURLs(std::string_view episode);
// The asset id of a ".../media-assets/<id>/content", ".../media/assets/<id>/content" or
// ".../asset-catalog/assets/<id>/content" URL (the rule the draft export shares).
[[nodiscard]] inline std::optional<std::string> MediaAssetIDFromURL(std::string_view url) {
  return service::media::ClipMediaAssetID(url);
}

}  // namespace pluvo::http::documents
