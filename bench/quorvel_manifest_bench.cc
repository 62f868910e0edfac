// Compiling the gateway's model manifest (strict decode, every declaration rule, the priced
// routes of 256 entries) against a bare JSON parse of the same 1 MiB body, in the same run:
// compiling should stay within 5x of the parse.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja quorvel_manifest_bench
//   bench/quorvel_manifest_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/manifest.h"

namespace {

using Json = nlohmann::ordered_json;
namespace quorvel = pluvo::providers::quorvel;

// Also the divisor that spreads the padding and the number of routes BM_Compile expects, so all
// three change together.
constexpr size_t kEntries = 256;
constexpr size_t kTargetBytes = 1024 * 1024;

Json Size(const std::string& ratio, const std::string& resolution, int width, int height) {
  return {{"aspectRatio", ratio},
          {"resolution", resolution},
          {"size", std::to_string(width) + "x" + std::to_string(height)}};
}

// The fields shared by all kinds. The index makes each id unique, while i % 8 groups the entries
// into families of 32. doc_bytes lengthens only the documentation link, and since 'd' needs no
// JSON escape, each one adds exactly one byte to the body.
Json Entry(size_t i, const std::string& kind, const std::string& protocol, size_t doc_bytes) {
  const std::string id = kind + "-" + std::to_string(i);
  return {{"id", id},
          {"routeId", "quorvel." + id},
          {"versionId", id + "-v1"},
          {"familyId", kind + "-family-" + std::to_string(i % 8)},
          {"familyLabel", "Family " + std::to_string(i % 8)},
          {"productVersionId", id + "-p"},
          {"label", "Model " + id},
          {"kind", kind},
          {"protocol", protocol},
          {"docUrl", "https://docs.example.test/" + std::string(doc_bytes, 'd')},
          {"preferred", i % 5 == 0},
          {"available", true}};
}

// 4 ratios by 3 resolutions; references at every size; three qualities.
Json Image(size_t i, size_t doc_bytes) {
  Json entry = Entry(i, "image", "images", doc_bytes);
  const std::vector<std::string> ratios = {"1:1", "4:3", "16:9", "9:16"};
  const std::vector<std::string> resolutions = {"1K", "2K", "4K"};
  // Adding r to the width makes all 12 size strings distinct: 16:9 at 2K has r = 2 and s = 1,
  // which gives 1026x1024. The pixels do not follow the named ratio.
  Json sizes = Json::array();
  for (size_t r = 0; r < ratios.size(); ++r) {
    for (size_t s = 0; s < resolutions.size(); ++s) {
      sizes.push_back(Size(ratios[r], resolutions[s],
                           512 * static_cast<int>(s + 1) + static_cast<int>(r),
                           512 * static_cast<int>(s + 1)));
    }
  }
  // Each quality repeats the full size list twice. With the two lists on the entry itself, an
  // image entry carries 8 copies, or 96 size objects, which makes images the bulk of the body.
  Json qualities = Json::array();
  for (const char* value : {"high", "medium", "low"}) {
    qualities.push_back({{"value", value},
                         {"sizes", sizes},
                         {"referenceSizes", sizes},
                         {"maxReferenceImages", 4},
                         {"available", true}});
  }
  entry["image"] = {{"sizes", sizes},
                    {"defaultAspectRatio", "1:1"},
                    {"defaultResolution", "1K"},
                    {"maxCount", 4},
                    {"countOptions", {1, 2, 4}},
                    {"referenceSizes", sizes},
                    {"defaultQuality", "high"},
                    {"qualityOptions", qualities}};
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, and into an array otherwise. That is why mimeTypes needs its extra braces around the
  // single image pair.
  entry["references"] = {{"types", {"image"}},
                         {"roles", {"reference"}},
                         {"maxImages", 4},
                         {"maxTotal", 4},
                         {"mimeTypes", {{"image", {"image/png", "image/jpeg"}}}},
                         {"maxBytes", {{"image", 6000000}}}};
  return entry;
}

Json Video(size_t i, size_t doc_bytes) {
  Json entry = Entry(i, "video", "video", doc_bytes);
  entry["video"] = {{"ratios", {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9"}},
                    {"resolutions", {"480p", "720p", "1080p", "4k"}},
                    {"minDuration", 2},
                    {"maxDuration", 15},
                    {"defaultDuration", 5},
                    {"defaultAspectRatio", "16:9"},
                    {"defaultResolution", "720p"},
                    {"generateAudio", true},
                    {"supportsGenerateAudio", true}};
  // The limits per type add up to 7, so maxTotal of 6 is a limit of its own and not just their
  // sum.
  entry["references"] = {
      {"types", {"image", "video", "audio"}},
      {"roles", {"reference"}},
      {"maxImages", 4},
      {"maxVideos", 2},
      {"maxAudios", 1},
      {"maxTotal", 6},
      {"maxDurationSeconds", 15},
      {"mimeTypes",
       {{"image", {"image/png", "image/jpeg"}},
        {"video", {"video/mp4"}},
        {"audio", {"audio/mpeg"}}}},
      {"maxBytes", {{"image", 10000000}, {"video", 50000000}, {"audio", 10000000}}}};
  return entry;
}

Json Text(size_t i, size_t doc_bytes) {
  Json entry = Entry(i, "text", "text", doc_bytes);
  entry["text"] = {{"contextWindow", 200000},
                   {"reasoning", true},
                   {"supportsTemperature", true},
                   {"maxTokens", 64000}};
  // Json::array() is spelled out so that the empty lists are written as []; empty braces would not
  // give an array.
  entry["references"] = {{"types", Json::array()}, {"roles", Json::array()}, {"maxTotal", 0}};
  return entry;
}

// Of every four entries one is a video, one a text and two are images: 64, 64 and 128 in all.
// Nothing here varies between calls and ordered_json keeps insertion order, so the same doc_bytes
// always gives the same bytes.
std::string ManifestOf(size_t doc_bytes) {
  Json models = Json::array();
  for (size_t i = 0; i < kEntries; ++i) {
    if (i % 4 == 0) {
      models.push_back(Video(i, doc_bytes));
    } else if (i % 4 == 1) {
      models.push_back(Text(i, doc_bytes));
    } else {
      models.push_back(Image(i, doc_bytes));
    }
  }
  return Json{{"schemaVersion", 4}, {"revision", std::string(64, 'a')}, {"models", models}}.dump();
}

// The manifest padded through its documentation links to just under 1 MiB.
const std::string& Body() {
  // Built once, on first use, and shared, so both benchmarks read identical bytes.
  static const std::string body = [] {
    const size_t bare = ManifestOf(0).size();
    // The division rounds down, so the body ends at most 255 bytes short of the target. A bare
    // size of 600,000 would give a pad of 1,752 and a body of 1,048,512 bytes. The comparison
    // keeps the unsigned subtraction from wrapping when the bare manifest is already large enough.
    const size_t pad = bare < kTargetBytes ? (kTargetBytes - bare) / kEntries : 0;
    return ManifestOf(pad);
  }();
  return body;
}

void BM_BareParse(benchmark::State& state) {
  // Fetched before the loop, so building the manifest is not timed.
  const std::string& body = Body();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// Times decoding and compiling together, since both stand against the single parse of
// BM_BareParse.
void BM_Compile(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    pluvo::Result<quorvel::Manifest> manifest = quorvel::DecodeManifest(body);
    if (!manifest.ok()) {
      // SkipWithError does not leave the function by itself, so the return is needed before the
      // failed result is used.
      state.SkipWithError(manifest.error().Message().c_str());
      return;
    }
    pluvo::Result<quorvel::CompiledCatalog> compiled = quorvel::CompileCatalog(manifest->models);
    // The route count guards against a fast time earned by dropping entries: each of the 256 must
    // yield a route. It is read only after ok() has held.
    if (!compiled.ok() || compiled->catalog.routes.size() != kEntries) {
      state.SkipWithError(compiled.ok() ? "routes missing" : compiled.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(compiled);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Reports the real body size beside the time, which shows how close the padding came to 1 MiB.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
