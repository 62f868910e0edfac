// What the export reads of a saved episode: its title, its width-to-height ratio and the
// clips of its first video track, kept when ready and holding a video, in start order; and
// the media asset id inside a clip's video URL.
//
//   PLUVO_ASSIGN_OR_RETURN(EpisodeForExport episode, DecodeEpisodeForExport(saved_json));
//   ClipSelection kept = ExportableVideoClips(episode);   // kept.clips, kept.skipped
//   MediaAssetIDFromURL("/api/v1/media-assets/abc/content");  // "abc"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/media/clip_assets.h"

namespace pluvo::service::draftexport {

struct EpisodeClip {
  double start = 0;  // seconds
  double end = 0;
  std::string status;
  std::string video_url;
};

struct EpisodeTrack {
  std::string type;
  std::vector<EpisodeClip> clips;
};

struct EpisodeForExport {
  std::string title;
  std::string aspect_ratio;
  std::vector<EpisodeTrack> tracks;
};

struct ClipSelection {
  std::vector<EpisodeClip> clips;  // in export order
  int skipped = 0;                 // clips of the video track left out
};

// "episode must be valid JSON: %w" when the text does not decode.
[[nodiscard]] Result<EpisodeForExport> DecodeEpisodeForExport(std::string_view episode_json);

// The first track whose trimmed type is "video", sorted stably by start and then end;
// the clips whose trimmed status is "ready" and whose trimmed video URL is not empty.
// Without a video track nothing is kept and nothing is skipped.
[[nodiscard]] ClipSelection ExportableVideoClips(const EpisodeForExport& episode);

// The id of ".../media-assets/<id>/content", ".../media/assets/<id>/content" or
// ".../asset-catalog/assets/<id>/content" (an absolute URL or a path; query and fragment
// ignored), or nothing: the rule the episode preview shares.
[[nodiscard]] inline std::optional<std::string> MediaAssetIDFromURL(std::string_view url) {
  return media::ClipMediaAssetID(url);
}

}  // namespace pluvo::service::draftexport
