// The JianYing draft export of the real executable over loopback HTTP: a project with two
// uploaded lavfi videos, episode timelines stored in its workspace database and the drafts
// root stored in its settings database while the server runs, and the export's answers;
// and clips at the address their upload answered, exported and previewed in their own
// project and refused by another project's preview and export.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// Status 0 with a null body means that no HTTP answer came at all.
struct DraftAnswer {
  int status = 0;
  json body;
};

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the video
// bytes unchanged for the upload.
std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one server child per test on the test's workspace. Tests reach it in two ways: over HTTP
// through Call, Upload and NewProject, and by writing to its databases through Open. The usual
// order is project, upload, SaveTimeline with the address from the upload, then an export or
// preview of the returned id.
class JianyingDraftServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // system returns nonzero when either tool is missing. The skip leaves SetUp before child_ is
    // made, which is why TearDown checks it for null.
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1")) {
      GTEST_SKIP() << "no ffmpeg here";
    }
    // The preview cache goes below the user's home, which a real user has.
    if (with_home_) fs::create_directories(dir_ + "/home");
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                     Env({"HOME=" + Home()}));
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    if (child_) {
      // A stop by SIGINT has to end in exit code 0 within ten seconds, so a server that crashes or
      // hangs on shutdown fails the test even when its requests succeeded.
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
  }

  // A body that is not JSON becomes a discarded value instead of throwing, so the caller can still
  // compare the status and print what came back.
  DraftAnswer Call(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Result res = client.Post(path, body, "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Uploads a lavfi clip of the frame size into the project and gives the asset id.
  std::string UploadClip(const std::string& project, const std::string& size) {
    return Upload(project, size)["id"];
  }

  // The answer's data of uploading a lavfi clip of the frame size into the project.
  json Upload(const std::string& project, const std::string& size) {
    // The size names the file, so 320x240 becomes 320x240.mp4 with one second of video at 25
    // frames per second. A second upload of the same size writes over it, which -y allows without
    // a prompt.
    const std::string path = dir_ + "/" + size + ".mp4";
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=" + size +
        ":rate=25 -pix_fmt yuv420p '" + path + "'";
    // EXPECT and ADD_FAILURE are used in these helpers because gtest's ASSERT macros return void
    // and do not compile in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::MultipartFormDataItems form = {{"file", WholeFile(path), size + ".mp4", "video/mp4"}};
    httplib::Result res = client.Post("/api/v1/projects/" + project + "/media-assets", form);
    if (!res || res->status != 200) {
      ADD_FAILURE() << (res ? res->body : "no answer") << child_->Stderr();
      // Both keys are present even on failure: callers read id and url from a const json, where
      // looking up a missing key is undefined. The empty id is what they assert on.
      return {{"id", ""}, {"url", ""}};
    }
    const json body = json::parse(res->body);
    EXPECT_EQ(body["data"]["kind"], "video") << body.dump();
    return body["data"];
  }

  // Gives an empty string after recording a failure, so callers assert that the id is not empty
  // before building routes from it.
  std::string NewProject(const std::string& name) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Result created =
        client.Post("/api/v1/projects", json{{"name", name}}.dump(), "application/json");
    if (!created || created->status != 200) {
      ADD_FAILURE() << (created ? created->body : child_->Stderr());
      return "";
    }
    return json::parse(created->body)["data"]["id"];
  }

  // Opens a database file of the running server from the test process, as a second connection
  // beside the server's own. Timelines go into app.db and settings into settings.db. Null after a
  // recorded failure.
  std::shared_ptr<pluvo::sqldb::DB> Open(const std::string& file) {
    auto db = pluvo::repository::OpenSQLite(pluvo::Context::Background(),
                                            Workspace() + "/.quorvel-pluvo/db/" + file);
    PLUVO_EXPECT_OK(db);
    return db.ok() ? *db : nullptr;
  }

  // A new document of the project with its timeline stored the way the document service
  // stores a saved one (saves over the API are not open for new projects yet).
  std::string SaveTimeline(const std::string& project, const json& episode) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Result doc = client.Post(
        "/api/v1/projects/" + project + "/workspace/documents",
        R"({"title":"第一集","content":"# 镜头一\n","category":"reference"})", "application/json");
    if (!doc || doc->status != 200) {
      ADD_FAILURE() << (doc ? doc->body : "no answer");
      return "";
    }
    // The document has to exist first, because its id keys the timeline row. The same id is later
    // the episode id in the export and preview routes; the "id" inside the timeline JSON plays no
    // part in them.
    const std::string id = json::parse(doc->body)["data"]["document"]["id"];
    pluvo::repository::projects::DocumentRecordRepository records(Open("app.db"));
    PLUVO_EXPECT_OK(
        records.UpsertEpisodeTimeline(pluvo::Context::Background(), {project, id, episode.dump()}));
    return id;
  }

  // The HOME given to the child. The second path is never created by the fixture, so it exists
  // only if the server makes it.
  std::string Home() const { return dir_ + (with_home_ ? "/home" : "/no-such-home"); }

  bool with_home_ = true;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A service account whose home directory does not exist.
class HomelessServeTest : public JianyingDraftServeTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, which reads the flag both to create
  // the directory and to choose HOME.
  HomelessServeTest() { with_home_ = false; }
};

// A clip lasting one second, the length of the uploaded videos. The id comes from the start, 5
// giving "clip-5.000000", so clips of one episode need different starts to have different ids.
json Clip(const std::string& url, double start, const std::string& status = "ready") {
  return {{"id", "clip-" + std::to_string(start)},
          {"start", start},
          {"end", start + 1},
          {"status", status},
          {"videoUrl", url}};
}

// An episode with a single video track. The duration is a fixed 10 whatever the clips cover, so a
// result derived from the clips can be told apart from one copied from this field.
json Episode(const std::string& ratio, const json& clips) {
  return {
      {"id", "episode-1"},
      {"title", "第一集"},
      {"duration", 10},
      {"aspectRatio", ratio},
      {"sections", json::array()},
      {"tracks", json::array({json{{"id", "track-video"}, {"type", "video"}, {"clips", clips}}})}};
}

TEST_F(JianyingDraftServeTest, AnEpisodeOfUploadedClipsBecomesADraftBelowTheStoredRoot) {
  ASSERT_GT(port_, 0);
  httplib::Client client("127.0.0.1", port_);
  httplib::Result created =
      client.Post("/api/v1/projects", R"({"name":"Drafts"})", "application/json");
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : child_->Stderr());
  const std::string project = json::parse(created->body)["data"]["id"];
  const std::string wide = UploadClip(project, "320x240");
  const std::string tall = UploadClip(project, "240x320");
  ASSERT_FALSE(wide.empty() || tall.empty());
  auto url = [](const std::string& id) { return "/api/v1/media-assets/" + id + "/content"; };

  // The clips are stored out of time order, with starts 5, 0 and 2, to show that the export sorts
  // them. The one at 2 is pending and should be skipped, leaving two shots.
  const std::string episode =
      SaveTimeline(project, Episode("9:16", json::array({Clip(url(wide), 5), Clip(url(tall), 0),
                                                         Clip(url(wide), 2, "pending")})));
  // This timeline has no video track at all, and the next one has a ready clip at an address
  // outside the media assets. Both are saved now for the refusals at the end of the test.
  const std::string audio_only = SaveTimeline(
      project, {{"title", "x"},
                {"tracks", json::array({json{{"type", "audio"}, {"clips", json::array()}}})}});
  const std::string plain_files =
      SaveTimeline(project, Episode("16:9", json::array({Clip("/files/abc.mp4", 0)})));
  ASSERT_FALSE(episode.empty() || audio_only.empty() || plain_files.empty());
  const std::string route = "/api/v1/projects/" + project + "/workspace/episodes/";

  const std::string root = dir_ + "/drafts";
  // A draftsRoot in the request does not stand in for the missing setting: the call is refused and
  // the directory is not created.
  DraftAnswer unset = Call(route + episode + "/jianying-draft", json{{"draftsRoot", root}}.dump());
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.body["message"], "jianying draft root is not configured");
  EXPECT_FALSE(fs::exists(root));

  pluvo::repository::settings::AppSettingRepository settings(Open("settings.db"));
  // Written straight into the database while the server runs. The next call has to succeed without
  // a restart, so the server must notice the new value.
  PLUVO_ASSERT_OK(settings.SetAppSetting("jianyingdraft.drafts_root", root));

  DraftAnswer done = Call(route + episode + "/jianying-draft", "");
  ASSERT_EQ(done.status, 200) << done.body.dump() << child_->Stderr();
  const json& data = done.body["data"];
  EXPECT_EQ(data["shotCount"], 2);
  EXPECT_EQ(data["skippedCount"], 1);
  // Two clips of one second each make 2,000,000 microseconds. Neither the gap between the clips,
  // from 1 to 5, nor the episode's duration of 10 is counted.
  EXPECT_EQ(data["durationMicros"], 2000000);
  const std::string draft = data["draftPath"];
  EXPECT_EQ(fs::path(draft).parent_path(), root);
  ASSERT_TRUE(fs::exists(draft + "/draft_meta_info.json"));
  const json content = json::parse(WholeFile(draft + "/draft_content.json"));
  // The canvas follows the episode's 9:16 ratio, giving 1080 by 1920, and not the frame size of
  // either clip.
  EXPECT_EQ(content["canvas_config"]["width"], 1080);
  EXPECT_EQ(content["canvas_config"]["height"], 1920);
  // Start order: the tall clip (start 0) before the wide one (start 5).
  const json& videos = content["materials"]["videos"];
  ASSERT_EQ(videos.size(), 2u);
  // The frame widths tell the uploads apart: 240 is the tall clip and 320 the wide one.
  EXPECT_EQ(videos[0]["width"], 240);
  EXPECT_EQ(videos[1]["width"], 320);
  EXPECT_TRUE(fs::exists(videos[0]["path"].get<std::string>())) << videos.dump();

  // A sibling of the configured root. Now that a root is stored, a request may not lead outside
  // it, and the refusal must come before any directory is made there.
  const std::string outside = dir_ + "/outside";
  DraftAnswer escaped = Call(route + episode + "/jianying-draft",
                             json{{"draftsRoot", outside}, {"draftName", "x"}}.dump());
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body["message"],
            "drafts root must be inside the configured jianying draft root");
  EXPECT_FALSE(fs::exists(outside));

  // Asks for the name of the draft just written, without replaceExisting, so it has to conflict
  // instead of overwriting.
  const std::string again = json{{"draftName", data["draftName"]}}.dump();
  DraftAnswer exists = Call(route + episode + "/jianying-draft", again);
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(exists.body["message"], "draft already exists: " + draft);

  // A folder holding only a user's notes is refused even with replaceExisting set, and the file in
  // it must survive.
  fs::create_directories(root + "/mine");
  std::ofstream(root + "/mine/notes.txt") << "keep";
  DraftAnswer kept = Call(route + episode + "/jianying-draft",
                          json{{"draftName", "mine"}, {"replaceExisting", true}}.dump());
  EXPECT_EQ(kept.status, 409);
  EXPECT_EQ(kept.body["message"], "draft already exists: " + root + "/mine");
  EXPECT_EQ(WholeFile(root + "/mine/notes.txt"), "keep");

  // The slash and the colon each become a space, so "a/b:c" ends up as the single folder "a b c"
  // directly below the root and not as a nested path.
  DraftAnswer named = Call(route + episode + "/jianying-draft", R"({"draftName":"a/b:c"})");
  ASSERT_EQ(named.status, 200) << named.body.dump();
  EXPECT_EQ(named.body["data"]["draftPath"], root + "/a b c");

  DraftAnswer audio = Call(route + audio_only + "/jianying-draft", "");
  EXPECT_EQ(audio.status, 400);
  EXPECT_EQ(audio.body["message"], "no exportable storyboard videos");
  // An unsupported address fails the whole export, unlike a pending clip, which is only counted as
  // skipped.
  DraftAnswer files = Call(route + plain_files + "/jianying-draft", "");
  EXPECT_EQ(files.status, 400);
  EXPECT_EQ(files.body["message"], "unsupported media asset url: /files/abc.mp4");
}

// Uploads one clip into each of two projects, proves that the first project can export and preview
// its own, then points its timelines at the other project's clip and expects refusals.
TEST_F(JianyingDraftServeTest, UploadedClipsPlayAndExportOnlyInTheirOwnProject) {
  ASSERT_GT(port_, 0);
  const std::string mine = NewProject("Mine");
  const std::string theirs = NewProject("Theirs");
  ASSERT_FALSE(mine.empty() || theirs.empty());
  const json clip = Upload(mine, "320x240");
  const json foreign = Upload(theirs, "240x320");
  const std::string id = clip["id"], foreign_id = foreign["id"];
  ASSERT_FALSE(id.empty() || foreign_id.empty());
  // What clients hold: the library's own address of the upload.
  EXPECT_EQ(clip["url"], "/api/v1/asset-catalog/assets/" + id + "/content");

  const std::string episode =
      SaveTimeline(mine, Episode("16:9", json::array({Clip(clip["url"], 0)})));
  ASSERT_FALSE(episode.empty());
  pluvo::repository::settings::AppSettingRepository settings(Open("settings.db"));
  // The root is configured before the refusals are tried, so their 404 concerns the clip and is
  // not the 400 for a missing root.
  PLUVO_ASSERT_OK(settings.SetAppSetting("jianyingdraft.drafts_root", dir_ + "/drafts"));
  const std::string route = "/api/v1/projects/" + mine + "/workspace/episodes/";
  DraftAnswer draft = Call(route + episode + "/jianying-draft", "");
  ASSERT_EQ(draft.status, 200) << draft.body.dump() << child_->Stderr();
  EXPECT_EQ(draft.body["data"]["shotCount"], 1);

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  httplib::Result preview = client.Get(route + episode + "/preview.mp4");
  ASSERT_TRUE(preview) << child_->Stderr();
  ASSERT_EQ(preview->status, 200) << preview->body << child_->Stderr();
  EXPECT_EQ(preview->get_header_value("Content-Type"), "video/mp4");
  EXPECT_GT(preview->body.size(), 0u);

  // The other project's upload, at either address, plays only in its own project.
  for (const std::string& url :
       {foreign["url"].get<std::string>(), "/api/v1/media-assets/" + foreign_id + "/content"}) {
    SCOPED_TRACE(url);
    // Writing to the database accepts the foreign address, so the refusal has to come from the
    // preview and export themselves. Each round saves a new document, so neither address relies on
    // the other's result.
    const std::string borrowed = SaveTimeline(mine, Episode("16:9", json::array({Clip(url, 0)})));
    ASSERT_FALSE(borrowed.empty());
    httplib::Result refused = client.Get(route + borrowed + "/preview.mp4");
    ASSERT_TRUE(refused);
    // The answer is the one for an asset that was not found; it does not say that the clip exists
    // in another project.
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(json::parse(refused->body, nullptr, false)["message"],
              "media asset \"" + foreign_id + "\" was not found")
        << refused->body;
    // Nor does the draft export take it, at either address.
    DraftAnswer exported = Call(route + borrowed + "/jianying-draft", "");
    EXPECT_EQ(exported.status, 404) << exported.body.dump();
    EXPECT_EQ(exported.body["message"], "media asset not found: " + foreign_id);
  }
  // The counterpart to the refusals: the same clip plays from its own project, so it was the
  // project that mattered and not an unplayable file.
  const std::string own =
      SaveTimeline(theirs, Episode("16:9", json::array({Clip(foreign["url"], 0)})));
  httplib::Result played =
      client.Get("/api/v1/projects/" + theirs + "/workspace/episodes/" + own + "/preview.mp4");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->status, 200) << played->body;
}

TEST_F(HomelessServeTest, ThePreviewIsCachedInTheWorkspaceWithoutAHome) {
  ASSERT_GT(port_, 0);
  const std::string project = NewProject("Homeless");
  ASSERT_FALSE(project.empty());
  const json clip = Upload(project, "320x240");
  ASSERT_FALSE(clip["id"].get<std::string>().empty());
  const std::string episode =
      SaveTimeline(project, Episode("16:9", json::array({Clip(clip["url"], 0)})));
  ASSERT_FALSE(episode.empty());

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  const std::string path =
      "/api/v1/projects/" + project + "/workspace/episodes/" + episode + "/preview.mp4";
  // The same address is requested twice. The answers look alike in both rounds; the file count at
  // the end shows that the second added no further cache entry.
  for (const char* round : {"rendered", "from the cache"}) {
    SCOPED_TRACE(round);
    httplib::Result preview = client.Get(path);
    ASSERT_TRUE(preview) << child_->Stderr();
    ASSERT_EQ(preview->status, 200) << preview->body << child_->Stderr();
    EXPECT_EQ(preview->get_header_value("Content-Type"), "video/mp4");
    EXPECT_GT(preview->body.size(), 0u);
  }
  // The server must not create the missing home on its own; the previews belong below the
  // workspace instead.
  EXPECT_FALSE(fs::exists(Home()));
  const fs::path cache = Workspace() + "/.quorvel-pluvo/cache/episode-previews";
  ASSERT_TRUE(fs::is_directory(cache));
  // The mask keeps the nine read, write and execute bits, which must equal 0700: full access for
  // the owner and none for group or others.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(cache)) {
    // Any other extension would mean that something besides a finished preview, such as a
    // temporary file, was left in the directory.
    EXPECT_EQ(entry.path().extension(), ".mp4") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
