// The episode records of the editing desk: an episode with its sections and five timeline
// tracks of clips. Their JSON form is the saved timeline's, so field names are its keys.
//
//   EpisodeRecord episode = FromDocument(document);
//   episode.tracks[0].id;  // "track-video"
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::documents::episodes {

// One entry for each segment or scene. Start and end are seconds from the beginning of the
// episode.
struct EpisodeSectionRecord {
  std::string id;
  std::string title;
  double start = 0;
  double end = 0;
  std::string summary;
  // Pairs each JSON key with its member. A member can be renamed freely, but a changed key no
  // longer finds its value in timelines already saved.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &EpisodeSectionRecord::id),
                      json::Field("title", &EpisodeSectionRecord::title),
                      json::Field("start", &EpisodeSectionRecord::start),
                      json::Field("end", &EpisodeSectionRecord::end),
                      json::Field("summary", &EpisodeSectionRecord::summary));
};

// A clip on one track, from start to end in seconds. A clip may have equal start and end, as when
// a video block gives no end.
struct TimelineClipRecord {
  std::string id;
  // The id from a section marker above the heading, empty without one. The merge tries it before
  // id and title.
  std::string source_section_id;
  std::string title;
  double start = 0;
  double end = 0;
  std::string content;
  // "draft" on a freshly built clip; the merge replaces it with the status of a matching stored
  // clip.
  std::string status;
  std::string prompt;
  std::string source;
  std::string video_url;
  std::string poster_url;
  std::string thumbnail_url;
  // Keys with kOmitEmpty are left out when the string is empty; the others are written even then.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &TimelineClipRecord::id),
      json::Field("sourceSectionId", &TimelineClipRecord::source_section_id, json::kOmitEmpty),
      json::Field("title", &TimelineClipRecord::title),
      json::Field("start", &TimelineClipRecord::start),
      json::Field("end", &TimelineClipRecord::end),
      json::Field("content", &TimelineClipRecord::content),
      json::Field("status", &TimelineClipRecord::status),
      json::Field("prompt", &TimelineClipRecord::prompt, json::kOmitEmpty),
      json::Field("source", &TimelineClipRecord::source, json::kOmitEmpty),
      json::Field("videoUrl", &TimelineClipRecord::video_url, json::kOmitEmpty),
      json::Field("posterUrl", &TimelineClipRecord::poster_url, json::kOmitEmpty),
      json::Field("thumbnailUrl", &TimelineClipRecord::thumbnail_url, json::kOmitEmpty));
};

// The merge pairs tracks by type, not by id. The tests fill this struct by position, so the order
// of its members matters.
struct TimelineTrackRecord {
  std::string id;
  std::string type;
  std::string label;
  std::vector<TimelineClipRecord> clips;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &TimelineTrackRecord::id), json::Field("type", &TimelineTrackRecord::type),
      json::Field("label", &TimelineTrackRecord::label),
      json::Field("clips", &TimelineTrackRecord::clips));
};

struct EpisodeRecord {
  std::string id;
  std::string title;
  // Seconds; may exceed the last clip's end when the document declares a longer duration.
  double duration = 0;
  std::string aspect_ratio;
  std::vector<EpisodeSectionRecord> sections;
  // FromDocument puts the video track first and the assets track last. A stored episode may hold
  // fewer tracks, so look them up by type there.
  std::vector<TimelineTrackRecord> tracks;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &EpisodeRecord::id), json::Field("title", &EpisodeRecord::title),
      json::Field("duration", &EpisodeRecord::duration),
      json::Field("aspectRatio", &EpisodeRecord::aspect_ratio),
      json::Field("sections", &EpisodeRecord::sections),
      json::Field("tracks", &EpisodeRecord::tracks));
};

}  // namespace pluvo::service::documents::episodes
