// Manifest entries the tests of this library build on: one of each protocol, valid as
// given, for a test to break one rule at a time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pluvo::providers::quorvel::testing {

using Json = nlohmann::ordered_json;

// Builds one row of a size table. nlohmann json reads a brace list of pairs that start with a
// string as an object, so this gives {"aspectRatio": ..., "resolution": ..., "size": ...} and not
// nested arrays.
inline Json Size(const std::string& ratio, const std::string& resolution, const std::string& size) {
  return {{"aspectRatio", ratio}, {"resolution", resolution}, {"size", size}};
}

// Holds the members that all three kinds share, with the other ids built from id: "text-1" gives
// route "quorvel.text-1" and version "text-1-v1", which requests in the tests must repeat exactly.
// The empty lists are spelled Json::array() because an empty brace list would not give an array.
inline Json Entry(const std::string& id, const std::string& kind, const std::string& protocol) {
  return {{"id", id},
          {"routeId", "quorvel." + id},
          {"versionId", id + "-v1"},
          {"familyId", kind + "-family"},
          {"familyLabel", "Family of " + kind},
          {"productVersionId", id + "-p"},
          {"label", "Model " + id},
          {"kind", kind},
          {"protocol", protocol},
          {"docUrl", ""},
          {"preferred", false},
          {"available", true},
          {"references", {{"types", Json::array()}, {"roles", Json::array()}, {"maxTotal", 0}}}};
}

// The token limit is a boundary the text tests lean on: a max_tokens of 8192 passes and 8193 is
// refused.
inline Json TextModel(const std::string& id = "text-1") {
  Json entry = Entry(id, "text", "text");
  entry["text"] = {{"contextWindow", 128000}, {"supportsTemperature", true}, {"maxTokens", 8192}};
  return entry;
}

// Sizes (1:1, 1K), (16:9, 1K), (1:1, 2K); one reference image, allowed at (1:1, 1K) only.
inline Json ImageModel(const std::string& id = "image-1", const std::string& protocol = "images") {
  // The protocol varies apart from the kind, which stays "image".
  Json entry = Entry(id, "image", protocol);
  // The defaults name a pair that is present in sizes. countOptions skips 3 although maxCount is
  // 4, so a count within the maximum can still be one that is not offered.
  entry["image"] = {{"sizes",
                     {Size("1:1", "1K", "1024x1024"), Size("16:9", "1K", "1344x768"),
                      Size("1:1", "2K", "2048x2048")}},
                    {"defaultAspectRatio", "1:1"},
                    {"defaultResolution", "1K"},
                    {"maxCount", 4},
                    {"countOptions", {1, 2, 4}},
                    {"referenceSizes", {Size("1:1", "1K", "1024x1024")}}};
  // Replaces the empty references object from Entry as a whole; nothing is merged.
  entry["references"] = {{"types", {"image"}},
                         {"roles", {"reference"}},
                         {"maxImages", 1},
                         {"maxTotal", 1},
                         {"mimeTypes", {{"image", {"image/png", "image/jpeg"}}}},
                         {"maxBytes", {{"image", 6000000}}}};
  return entry;
}

// The default duration of 5 lies strictly between the bounds 4 and 6, so it stays valid when a
// test tries either bound.
inline Json VideoModel(const std::string& id = "video-1") {
  Json entry = Entry(id, "video", "video");
  entry["video"] = {{"ratios", {"16:9", "9:16"}},
                    {"resolutions", {"720p", "4k"}},
                    {"minDuration", 4},
                    {"maxDuration", 6},
                    {"defaultDuration", 5},
                    {"defaultAspectRatio", "16:9"},
                    {"defaultResolution", "720p"},
                    {"generateAudio", true},
                    {"supportsGenerateAudio", true}};
  // maxTotal is 3, the sum of two images and one video, so a request that fills both limits still
  // fits the total.
  entry["references"] = {{"types", {"image", "video"}},
                         {"roles", {"reference"}},
                         {"maxImages", 2},
                         {"maxVideos", 1},
                         {"maxTotal", 3},
                         {"maxDurationSeconds", 10},
                         {"mimeTypes", {{"image", {"image/png"}}, {"video", {"video/mp4"}}}},
                         {"maxBytes", {{"image", 1000000}, {"video", 2000000}}}};
  return entry;
}

// The vector turns into a JSON array in the given order, and an empty one gives [] rather than
// null.
inline Json Manifest(const std::vector<Json>& models,
                     const std::string& revision = std::string(64, 'a')) {
  return {{"schemaVersion", 4}, {"revision", revision}, {"models", models}};
}

}  // namespace pluvo::providers::quorvel::testing
