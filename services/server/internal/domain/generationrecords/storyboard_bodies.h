// The storyboard video overview: the videos generated for each storyboard section of a
// project's documents, grouped by document.
//
//   StoryboardVideoReel reel{.id = "r1", .section_id = "s1", .can_generate = true};
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::domain::generationrecords {

// One generated video, kept as plain data with no constructor. Designated initialisers must name
// the members in their declared order, so moving a member can stop such callers compiling.
struct StoryboardVideoAsset {
  std::string id;
  std::string mime_type;
  std::string section_title;
  std::string source_label;
  std::string src;  // the playable URL
  std::string poster_url;
  std::string palette_color;
  int64_t palette_version = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string title;

  // Compares all members, the palette and size included, and takes in a new member without an edit
  // here.
  bool operator==(const StoryboardVideoAsset&) const = default;

  using V = StoryboardVideoAsset;
  // Keys flagged kOmitEmpty vanish when their value is empty or 0: an asset with width 0 and no
  // poster has neither "width" nor "posterUrl". The unflagged ones, such as "src" and "title", are
  // written even as empty text.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &V::id), json::Field("mimeType", &V::mime_type, json::kOmitEmpty),
      json::Field("sectionTitle", &V::section_title), json::Field("sourceLabel", &V::source_label),
      json::Field("src", &V::src), json::Field("posterUrl", &V::poster_url, json::kOmitEmpty),
      json::Field("paletteColor", &V::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &V::palette_version, json::kOmitEmpty),
      json::Field("width", &V::width, json::kOmitEmpty),
      json::Field("height", &V::height, json::kOmitEmpty), json::Field("title", &V::title));
};

// One storyboard section.
struct StoryboardVideoReel {
  std::string id;
  std::string block_id;
  std::string section_id;
  std::string title;
  int64_t heading_level = 0;
  int64_t heading_occurrence = 0;
  std::string markdown;
  std::string plain_text;
  std::string prompt;
  // Written without kOmitEmpty, so a client sees an explicit false rather than a missing key.
  bool can_generate = false;
  // A stored number of its own, not derived from videos.size(); whoever fills the reel sets both.
  int64_t generated_video_count = 0;
  std::vector<StoryboardVideoAsset> videos;

  bool operator==(const StoryboardVideoReel&) const = default;

  using R = StoryboardVideoReel;
  // Only "plainText" and "prompt" may be missing from the output. A reel with no videos still
  // writes its "videos" key and a count of 0.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &R::id), json::Field("blockId", &R::block_id),
                      json::Field("sectionId", &R::section_id), json::Field("title", &R::title),
                      json::Field("headingLevel", &R::heading_level),
                      json::Field("headingOccurrence", &R::heading_occurrence),
                      json::Field("markdown", &R::markdown),
                      json::Field("plainText", &R::plain_text, json::kOmitEmpty),
                      json::Field("prompt", &R::prompt, json::kOmitEmpty),
                      json::Field("canGenerate", &R::can_generate),
                      json::Field("generatedVideoCount", &R::generated_video_count),
                      json::Field("videos", &R::videos));
};

// Has no operator==, unlike the reels it holds, so two groups are compared member by member.
struct StoryboardVideoDocumentGroup {
  std::string document_id;
  std::string document_title;
  std::vector<StoryboardVideoReel> reels;

  using G = StoryboardVideoDocumentGroup;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &G::document_id), json::Field("documentTitle", &G::document_title),
      json::Field("reels", &G::reels));
};

struct StoryboardVideoResourcesResponse {
  std::string project_id;
  std::vector<StoryboardVideoDocumentGroup> groups;

  using S = StoryboardVideoResourcesResponse;
  // An empty project id drops "projectId", while "groups" is written even when there is nothing to
  // list.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &S::project_id, json::kOmitEmpty),
                      json::Field("groups", &S::groups));
};

}  // namespace pluvo::domain::generationrecords
