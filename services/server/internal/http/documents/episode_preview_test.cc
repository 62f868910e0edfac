// The episode preview route with real ffmpeg and ffprobe over clips made with lavfi, a
// saved timeline from an in-memory store and a media store over those files.
#include "services/server/internal/http/documents/episode_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::documents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Saves come from the test thread while the server's threads read, so both sides take the mutex.
class MemoryTimelines final : public EpisodePreviewTimelineStore {
 public:
  void Save(const std::string& doc, std::string json) {
    std::lock_guard lock(mu_);
    saved_[doc] = std::move(json);
  }
  Result<std::optional<service::documents::EpisodeTimelineStateResponse>> GetEpisodeTimelineState(
      const Context&, std::string_view, std::string_view document_id) const override {
    std::lock_guard lock(mu_);
    auto it = saved_.find(std::string(document_id));
    // An unknown document gives an empty optional, which the route answers with 404.
    if (it == saved_.end()) return std::nullopt;
    service::documents::EpisodeTimelineStateResponse out;
    out.document_id = it->first;
    // The JSON is handed over raw and unchecked, so a misshapen timeline gets as far as the
    // route's own parsing.
    out.episode = json::Raw(it->second);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> saved_;
};

// Only the two pure lookups are overridden; leasing and project admission keep the base class's
// behaviour. Which project may play a file therefore depends on the project_id stored with each
// asset.
class FileMedia final : public EpisodePreviewMediaStore {
 public:
  std::map<std::string, std::pair<MediaAsset, std::string>> assets;
  Result<std::optional<MediaAsset>> Get(const Context&, std::string_view id) const override {
    auto it = assets.find(std::string(id));
    if (it == assets.end()) return std::nullopt;
    return it->second.first;
  }
  Result<std::string> ServeFilePath(const MediaAsset& asset) const override {
    // at() throws for an unknown id, so this may be called only with an asset that Get has
    // returned.
    return assets.at(asset.id).second;
  }
};

// Real ffmpeg does the work, while the wrapper records how often it was asked and with which
// inputs. The counters are mutable because RenderMP4 is const in the interface.
class CountingStreamer final : public EpisodePreviewStreamer {
 public:
  Error RenderMP4(const Context& ctx, const std::string& output,
                  const std::vector<std::string>& inputs) const override {
    // Counted before the render starts, so a failed attempt counts as well.
    ++renders;
    {
      // The lock covers only the copy of the inputs and is released before the render, which can
      // take long.
      std::lock_guard lock(mu);
      last_inputs = inputs;
    }
    return ffmpeg.RenderMP4(ctx, output, inputs);
  }
  Error Ready() const override { return ffmpeg.Ready(); }

  FFmpegPreviewStreamer ffmpeg{FFmpegLocation{}};
  mutable std::atomic<int> renders{0};
  mutable std::mutex mu;
  mutable std::vector<std::string> last_inputs;
};

// Builds one clip object. Clip("a1", 0, "ready") has the start 0.000000, because std::to_string
// prints six decimals, and the URL /api/v1/media-assets/a1/content?x=1, whose query the route must
// ignore when it takes out the id.
std::string Clip(const std::string& id, double start, const std::string& status) {
  return R"({"id":")" + id + R"(","start":)" + std::to_string(start) + R"(,"status":")" + status +
         R"(","videoUrl":"/api/v1/media-assets/)" + id + R"(/content?x=1"})";
}

class EpisodePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ready returns an Error, which is true when something is wrong, so this branch is the one
    // without a usable ffmpeg.
    if (FFmpegPreviewStreamer(FFmpegLocation{}).Ready()) GTEST_SKIP() << "no ffmpeg here";
    for (const std::string id : {"a1", "a2", "a7"}) {
      const std::string path = dir_.Join(id + ".mp4");
      const std::string cmd =
          "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240:rate=25 "
          "-pix_fmt yuv420p " +
          path;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      // a7 belongs to p2 while the requests below ask for p1, so a timeline that really plays it
      // must be refused.
      media_->assets[id] = {{id, "video", id == "a7" ? "p2" : "p1"}, path};
    }
    // Played by start: a1 then a2; the draft, "Ready" and blank-URL clips are left out.
    timelines_->Save("d", R"({"tracks":[{"type":" video ","clips":[)" + Clip("a2", 5, "ready") +
                              "," + Clip("a1", 0, "ready") + "," + Clip("a7", 1, "draft") + "," +
                              Clip("a7", 2, "Ready") +
                              R"(,{"start":3,"status":"ready","videoUrl":" "}]},)"
                              R"({"type":"video","clips":[)" +
                              Clip("a7", 0, "ready") + "]}]}");
    // This timeline's only playable clip is the foreign a7.
    timelines_->Save("other",
                     R"({"tracks":[{"type":"video","clips":[)" + Clip("a7", 0, "ready") + "]}]}");
    Serve(media_);
  }

  // Builds a fresh router and server around the given media store. Timelines, streamer and cache
  // directory are shared between calls, so render counts carry over when a test serves again.
  void Serve(std::shared_ptr<const EpisodePreviewMediaStore> media) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(
        Routes(NewEpisodePreview(timelines_, std::move(media), streamer_, cache_)));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    // The old client goes before the server it points to is replaced.
    client_.reset();
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A render runs real ffmpeg, which a loaded machine can hold past the default 5 s.
    client_->set_read_timeout(120, 0);
  }

  httplib::Result Get(const std::string& doc, httplib::Headers headers = {}) {
    return client_->Get("/api/v1/projects/p1/workspace/episodes/" + doc + "/preview.mp4", headers);
  }

  // directory_iterator throws when the directory does not exist, so call this only after a render
  // has created the cache.
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(cache_)) files.push_back(entry.path());
    return files;
  }

  // Members are initialised in this order, and cache_ needs dir_ to exist. Destruction runs
  // backwards, so client and server go before the stores they use and before the temporary
  // directory is removed.
  testsupport::TempDir dir_;
  std::string cache_ = dir_.Join("cache");
  std::shared_ptr<MemoryTimelines> timelines_ = std::make_shared<MemoryTimelines>();
  std::shared_ptr<FileMedia> media_ = std::make_shared<FileMedia>();
  std::shared_ptr<CountingStreamer> streamer_ = std::make_shared<CountingStreamer>();
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(EpisodePreviewTest, ConcurrentRequestsRenderOnceAndServeRanges) {
  std::vector<std::optional<httplib::Response>> answers(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it. The vector already has its full
    // size and each thread writes only its own element, so no lock is needed; the joins below make
    // the results readable.
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(120, 0);
      httplib::Result res = client.Get("/api/v1/projects/p1/workspace/episodes/d/preview.mp4",
                                       {{"Range", "bytes=0-99"}});
      if (res) answers[i] = *res;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::optional<httplib::Response>& res : answers) {
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 206) << res->body;
    // Both ends of a byte range are inclusive, so 0-99 is 100 bytes.
    EXPECT_EQ(res->body.size(), 100u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // Two requests for the same uncached preview must share a single render.
  EXPECT_EQ(streamer_->renders.load(), 1);
  // The timeline lists a2 (start 5) before a1 (start 0), so this order shows the sorting by start.
  // The ready a7 in the second video track neither appears nor causes a refusal: only the first
  // video track is played, and its type is matched despite the blanks around it.
  EXPECT_THAT(streamer_->last_inputs, ElementsAre(dir_.Join("a1.mp4"), dir_.Join("a2.mp4")));
  struct stat st {};
  ASSERT_EQ(stat(cache_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the cache directory is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::vector<std::string> files = CacheFiles();
  // Exactly one file also means that the render left no temporary file behind.
  ASSERT_EQ(files.size(), 1u);
  const std::string probe = dir_.Join("probe.txt");
  // The sources are 320x240, so 1280x720 in the probe shows that the render scaled them. The csv
  // option p=0 drops the section name, leaving codec, width and height on the line.
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height -of csv=p=0 " +
      files[0] + " > " + probe;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FILE* f = std::fopen(probe.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(line), "h264,1280,720\n");
}

// The render count tells a cache hit from a miss: 1 after the first request, still 1 after the
// repeat, 2 once a source has changed and 3 once the cached files are empty.
TEST_F(EpisodePreviewTest, ChangedSourcesAndEmptyCacheFilesRenderAgain) {
  ASSERT_EQ(Get("d")->status, 200);
  ASSERT_EQ(streamer_->renders.load(), 1);
  ASSERT_EQ(Get("d")->status, 200);
  EXPECT_EQ(streamer_->renders.load(), 1);

  // A new modification time is a new key; the old file stays.
  fs::last_write_time(dir_.Join("a1.mp4"),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_EQ(Get("d")->status, 200);
  EXPECT_EQ(streamer_->renders.load(), 2);
  EXPECT_EQ(CacheFiles().size(), 2u);

  // Emptying both files covers the one the current key points to. A cached file of zero length
  // must count as missing, or the route would answer with an empty body.
  for (const std::string& file : CacheFiles()) fs::resize_file(file, 0);
  httplib::Result again = Get("d");
  ASSERT_EQ(again->status, 200);
  EXPECT_GT(again->body.size(), 0u);
  EXPECT_EQ(streamer_->renders.load(), 3);
}

// All refusals are asked for in one test so that the final count of 0 proves that none of them
// reached the streamer.
TEST_F(EpisodePreviewTest, RefusalsBeforeRendering) {
  // The asset exists but belongs to another project, and the answer reads as if it did not exist.
  httplib::Result foreign = Get("other");
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(nlohmann::json::parse(foreign->body)["message"], "media asset \"a7\" was not found");
  httplib::Result missing = Get("nothing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body)["message"], "剪辑台状态不存在");
  timelines_->Save("drafts",
                   R"({"tracks":[{"type":"video","clips":[)" + Clip("a1", 0, "draft") + "]}]}");
  EXPECT_EQ(nlohmann::json::parse(Get("drafts")->body)["message"], "暂无可连播的视频片段");
  // A string where the list of tracks belongs is a bad request, unlike a timeline that was never
  // saved.
  timelines_->Save("bad", R"({"tracks":"x"})");
  EXPECT_EQ(Get("bad")->status, 400);

  // Without a media store the route is still registered and answers 503, even for a timeline that
  // would otherwise play.
  Serve(nullptr);
  httplib::Result unconfigured = Get("d");
  EXPECT_EQ(unconfigured->status, 503);
  EXPECT_EQ(nlohmann::json::parse(unconfigured->body)["message"],
            std::string(response::kUnavailableMessage));
  EXPECT_EQ(streamer_->renders.load(), 0);
}

// The escaped id is decoded twice: a%2520b becomes a%20b and then "a b". An id that is blank after
// decoding or has a broken escape such as %zz gives nothing, as does a path without the closing
// content segment.
TEST(MediaAssetIDFromURLTest, FindsTheIdSegment) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/v1/media-assets/a7/content", "a7"},
      {"http://127.0.0.1:1/media/assets/a%2520b/content?x=1", "a b"},
      {" /x/media-assets/a7/content ", "a7"},
      {"/api/v1/asset-catalog/assets/a7/content", "a7"},
      {"/api/v1/asset-catalog/assets/a7/cover", std::nullopt},
      {"/api/v1/asset-catalog/a7/content", std::nullopt},
      {"/media-assets/a7", std::nullopt},
      {"/media-assets/%20/content", std::nullopt},
      {"/media-assets/%zz/content", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MediaAssetIDFromURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace pluvo::http::documents
