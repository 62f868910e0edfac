// A clip imported into the library for a project, placed in an episode timeline at the
// address the import answered, exports as a JianYing draft from serve with the real ffmpeg
// and ffprobe.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads in binary mode so that the uploaded video keeps its exact bytes. A file that cannot be
// opened gives an empty string and no error, so a caller sees the failure only in what it does
// with the content.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LibraryClipDraftTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The shell command succeeds only when both tools are found, and a non-zero result skips the
    // test. Skipping in SetUp keeps the test body from running at all.
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1")) {
      GTEST_SKIP() << "no ffmpeg here";
    }
  }

  std::pair<int, json> Send(const httplib::Result& res) {
    // Status 0 stands for a request that got no response, so it cannot pass for an HTTP status.
    // Parsing runs with exceptions off: a body that is not JSON becomes a discarded value, and the
    // status assertion still gets to report it.
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Opens a second handle on a database of the running server, which lets the test store rows
  // without going through a route. A failed open is recorded as a non-fatal failure because a
  // fatal assertion cannot be used in a function that returns a value.
  std::shared_ptr<sqldb::DB> Database(const std::string& file) {
    auto db = repository::OpenSQLite(Context::Background(),
                                     dir_ + "/workspace/.quorvel-pluvo/db/" + file);
    PLUVO_EXPECT_OK(db);
    return db.ok() ? *db : nullptr;
  }
};

TEST_F(LibraryClipDraftTest, AnImportedClipInATimelineExportsAsADraft) {
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(Context::Background()));
  httplib::Client client = Client();
  client.set_read_timeout(std::chrono::seconds(60));
  auto [created, project] =
      Send(client.Post("/api/v1/projects", R"({"name":"Drafts"})", "application/json"));
  ASSERT_EQ(created, 200) << project.dump();
  const std::string project_id = project["data"]["id"];

  const std::string clip = dir_ + "/clip.mp4";
  // ffmpeg generates the picture itself, so no sample file is needed. The size matters later: the
  // draft must report the width 320. The quotes keep the shell from splitting the path.
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240"
      ":rate=25 -pix_fmt yuv420p '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  auto [imported, record] = Send(client.Post(
      "/api/v1/asset-catalog/imports?projectId=" + project_id,
      httplib::MultipartFormDataItems{{"operationId", "op-clip", "", ""},
                                      {"file", FileBytes(clip), "clip.mp4", "video/mp4"}}));
  ASSERT_EQ(imported, 200) << record.dump();
  const std::string asset_id = record["data"]["id"];
  ASSERT_FALSE(asset_id.empty()) << record.dump();

  auto [made, document] = Send(client.Post(
      "/api/v1/projects/" + project_id + "/workspace/documents",
      R"({"title":"第一集","content":"# 镜头一\n","category":"reference"})", "application/json"));
  ASSERT_EQ(made, 200) << document.dump();
  const std::string document_id = document["data"]["document"]["id"];
  // The clip covers seconds 0 to 1 of a 10-second episode, which is the whole length of the
  // generated video. Its videoUrl is a server address and not a file path, so the export has to
  // find the asset's file from the id.
  const json episode = {
      {"id", "episode-1"},
      {"title", "第一集"},
      {"duration", 10},
      {"aspectRatio", "16:9"},
      {"sections", json::array()},
      {"tracks", json::array({json{
                     {"id", "track-video"},
                     {"type", "video"},
                     {"clips", json::array({json{{"id", "clip-1"},
                                                 {"start", 0},
                                                 {"end", 1},
                                                 {"status", "ready"},
                                                 {"videoUrl", "/api/v1/asset-catalog/assets/" +
                                                                  asset_id + "/content"}}})}}})}};
  // Stored the way the document service stores a saved timeline.
  repository::projects::DocumentRecordRepository records(Database("app.db"));
  // The document id has to be the one the server just created, because the export route below
  // looks the timeline up by that same id.
  PLUVO_ASSERT_OK(records.UpsertEpisodeTimeline(Context::Background(),
                                                {project_id, document_id, episode.dump()}));
  const std::string root = dir_ + "/drafts";
  repository::settings::AppSettingRepository settings(Database("settings.db"));
  // Stored after the server has started, so the test passes only if the export picks up the folder
  // at request time.
  PLUVO_ASSERT_OK(settings.SetAppSetting("jianyingdraft.drafts_root", root));

  auto [exported, draft] = Send(client.Post(
      "/api/v1/projects/" + project_id + "/workspace/episodes/" + document_id + "/jianying-draft",
      "", "application/json"));
  ASSERT_EQ(exported, 200) << draft.dump();
  EXPECT_EQ(draft["data"]["shotCount"], 1);
  const std::string path = draft["data"]["draftPath"];
  EXPECT_EQ(fs::path(path).parent_path(), root);
  const json content = json::parse(FileBytes(path + "/draft_content.json"), nullptr, false);
  ASSERT_EQ(content["materials"]["videos"].size(), 1u) << content.dump();
  // The timeline never mentions a width, so 320 has to come from the media itself. The next check
  // makes sure the draft points at a file that exists on disk and not at the server address.
  EXPECT_EQ(content["materials"]["videos"][0]["width"], 320);
  EXPECT_TRUE(fs::exists(content["materials"]["videos"][0]["path"].get<std::string>()));
  PLUVO_EXPECT_OK(app_->Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
