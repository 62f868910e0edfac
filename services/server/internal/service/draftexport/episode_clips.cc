/*
 * Turns a saved episode's JSON into the clips an export uses, in two steps. Decoding fills private
 * records that mirror the JSON names, then moves them into the public types with every track and
 * clip intact. Selection works on that result and alone decides what is dropped, so a decoded
 * episode still shows clips that are not ready.
 */
#include "services/server/internal/service/draftexport/episode_clips.h"

#include <algorithm>
#include <tuple>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::draftexport {
namespace {

// The records decoded from the stored JSON, which holds many more fields.
struct StoredClip {
  // A field absent from the JSON keeps its default, so a clip without "videoUrl" has an empty URL
  // and is later skipped, not reported as an error.
  double start = 0;
  double end = 0;
  std::string status;
  std::string video_url;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("start", &StoredClip::start), json::Field("end", &StoredClip::end),
      json::Field("status", &StoredClip::status), json::Field("videoUrl", &StoredClip::video_url));
};
struct StoredTrack {
  std::string type;
  std::vector<StoredClip> clips;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &StoredTrack::type),
                                                      json::Field("clips", &StoredTrack::clips));
};
struct StoredEpisode {
  std::string title;
  std::string aspect_ratio;
  std::vector<StoredTrack> tracks;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("title", &StoredEpisode::title),
                      json::Field("aspectRatio", &StoredEpisode::aspect_ratio),
                      json::Field("tracks", &StoredEpisode::tracks));
};

}  // namespace

Result<EpisodeForExport> DecodeEpisodeForExport(std::string_view episode_json) {
  StoredEpisode stored;
  // Unknown fields must be allowed, or the other fields of a saved episode would make decoding
  // fail.
  if (Error err = json::UnmarshalComplete(episode_json, &stored, {.allow_unknown_fields = true})) {
    return Errorf("episode must be valid JSON: %w", err);
  }
  EpisodeForExport episode{std::move(stored.title), std::move(stored.aspect_ratio), {}};
  for (StoredTrack& track : stored.tracks) {
    EpisodeTrack out{std::move(track.type), {}};
    for (StoredClip& clip : track.clips) {
      out.clips.push_back(
          {clip.start, clip.end, std::move(clip.status), std::move(clip.video_url)});
    }
    episode.tracks.push_back(std::move(out));
  }
  return episode;
}

ClipSelection ExportableVideoClips(const EpisodeForExport& episode) {
  ClipSelection selection;
  for (const EpisodeTrack& track : episode.tracks) {
    if (strings::TrimSpace(track.type) != "video") continue;
    // Sorted as a copy because the episode is const.
    std::vector<EpisodeClip> clips = track.clips;
    // Stable, so clips with equal times keep their saved order: (0,4), (0,2)a, (0,2)b becomes
    // (0,2)a, (0,2)b, (0,4).
    std::stable_sort(clips.begin(), clips.end(), [](const EpisodeClip& a, const EpisodeClip& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end < b.end;
    });
    for (EpisodeClip& clip : clips) {
      // The status comparison is case-sensitive: " ready " passes, "Ready" is skipped.
      if (strings::TrimSpace(clip.status) == "ready" &&
          !strings::TrimSpace(clip.video_url).empty()) {
        clip.video_url = strings::TrimSpaceCopy(clip.video_url);
        selection.clips.push_back(std::move(clip));
      } else {
        ++selection.skipped;
      }
    }
    // Returning inside the loop ends the search at the first video track, even if it kept nothing;
    // later video tracks are neither used nor counted as skipped.
    return selection;
  }
  return selection;
}

}  // namespace pluvo::service::draftexport
