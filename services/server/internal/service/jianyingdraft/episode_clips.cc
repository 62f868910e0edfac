/*
 * Reads a stored episode, picks the clips that can be exported and extracts media asset ids from
 * URLs. DecodeEpisodeForExport copies tracks and clips without judging them; ExportableVideoClips
 * then applies the rules on type, status and URL. MediaAssetIDFromURL stands apart from both and
 * works on a single URL. Nothing is kept between calls.
 */
#include "services/server/internal/service/jianyingdraft/episode_clips.h"

#include <algorithm>
#include <tuple>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::jianyingdraft {
namespace {

// The records decoded from the stored JSON, which holds many more fields.
struct StoredClip {
  double start = 0;
  double end = 0;
  std::string status;
  std::string video_url;
  // The strings are the keys in the stored JSON and must stay as they are even if a member is
  // renamed.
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

// Gives -1 for a character that is not a hexadecimal digit, which PercentDecode tests by sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape rejects the whole text rather than being copied through. A plus sign stays
// a plus sign.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" fails, while in "a%41" the last digit is at index
    // 3 of 4 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own increment steps over the third
    // character.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The id segment decoded once more, trimmed; nothing when that fails or leaves nothing.
std::optional<std::string> CleanMediaAssetIDSegment(std::string_view segment) {
  // Decoding happens after the path was split, so a slash that appears here stays part of the id.
  std::optional<std::string> decoded = PercentDecode(segment);
  if (!decoded) return std::nullopt;
  std::string id = strings::TrimSpaceCopy(*decoded);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

Result<EpisodeForExport> DecodeEpisodeForExport(std::string_view episode_json) {
  StoredEpisode stored;
  // Unknown fields have to be allowed because the structs above name only a part of what is
  // stored.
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

// Only the first track of type "video" counts: the loop returns after it, and clips on later video
// tracks are neither selected nor counted as skipped. Without such a track the selection has no
// clips.
ClipSelection ExportableVideoClips(const EpisodeForExport& episode) {
  ClipSelection selection;
  for (const EpisodeTrack& track : episode.tracks) {
    if (strings::TrimSpace(track.type) != "video") continue;
    std::vector<EpisodeClip> clips = track.clips;
    // Sorts a copy, since episode is const. Clips with the same start and end keep their stored
    // order.
    std::stable_sort(clips.begin(), clips.end(), [](const EpisodeClip& a, const EpisodeClip& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end < b.end;
    });
    for (EpisodeClip& clip : clips) {
      // The comparison is case-sensitive, so "Ready" is skipped; a ready clip with a blank URL is
      // skipped as well.
      if (strings::TrimSpace(clip.status) == "ready" &&
          !strings::TrimSpace(clip.video_url).empty()) {
        clip.video_url = strings::TrimSpaceCopy(clip.video_url);
        selection.clips.push_back(std::move(clip));
      } else {
        ++selection.skipped;
      }
    }
    return selection;
  }
  return selection;
}

// Looks only at the path, so a query does not matter. The first matching pattern decides: if its
// id segment is blank or badly escaped, the search ends with nothing.
std::optional<std::string> MediaAssetIDFromURL(std::string_view url) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(url));
  if (!parsed.ok()) return std::nullopt;
  const std::vector<std::string> parts = strings::Split(parsed->path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    // In "/media-assets/a1/content" the id is a1. The bound on i + 2 keeps both lookups inside
    // parts, and segments after "content" are accepted.
    if (parts[i] == "media-assets" && i + 2 < parts.size() && parts[i + 2] == "content") {
      return CleanMediaAssetIDSegment(parts[i + 1]);
    }
    // The library's own content address, which its uploads hand to clients.
    if ((parts[i] == "media" || parts[i] == "asset-catalog") && i + 3 < parts.size() &&
        parts[i + 1] == "assets" && parts[i + 3] == "content") {
      // Here the id sits one segment further on, as in "/media/assets/a1/content".
      return CleanMediaAssetIDSegment(parts[i + 2]);
    }
  }
  return std::nullopt;
}

}  // namespace pluvo::service::jianyingdraft
