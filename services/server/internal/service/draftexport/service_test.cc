// The export over in-memory timelines and media, real files and real ffprobe on lavfi
// clips: clip order and counts, canvas and names, the drafts root kept inside the
// configured one, the failures callers tell apart, and leases released on every path.
#include "services/server/internal/service/draftexport/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/jianyingdraft/draft.h"
#include "packages/jianyingdraft/ffprobe_reader.h"
#include "services/server/internal/service/draftexport/stores_testing.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::service::draftexport {
namespace {

namespace fs = std::filesystem;
namespace writer = ::pluvo::jianyingdraft;
using nlohmann::json;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One clip as JSON, one second long on the timeline. The library does the quoting, so any URL may
// be passed.
std::string ClipJSON(const std::string& url, double start, const std::string& status = "ready") {
  return json{{"start", start}, {"end", start + 1}, {"status", status}, {"videoUrl", url}}.dump();
}

// Joins ready-made clip objects into an episode with a single video track. Ratio and title are
// pasted in unescaped, so they must not contain quotes or backslashes.
std::string EpisodeJSON(const std::vector<std::string>& clips, const std::string& ratio = "16:9",
                        const std::string& title = "第一集") {
  std::string joined;
  for (const std::string& clip : clips) joined += (joined.empty() ? "" : ",") + clip;
  return R"({"title":")" + title + R"(","aspectRatio":")" + ratio +
         R"(","tracks":[{"type":"video","clips":[)" + joined + "]}]}";
}

std::string URL(const std::string& id) { return "/api/v1/media-assets/" + id + "/content"; }

class ExportServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell gives a non-zero status when either tool is missing, and a skip in SetUp keeps the
    // test body from running.
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1")) {
      GTEST_SKIP() << "no ffmpeg here";
    }
    for (const std::string id : {"a1", "a2"}) {
      const std::string path = dir_.Join(id + ".mp4");
      // A one second test pattern of 320 by 240; the tests rely on both the length and the width.
      const std::string cmd =
          "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240:rate=25 "
          "-pix_fmt yuv420p '" +
          path + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      media_->Put({.id = id, .kind = "video", .project_id = "p1"}, path);
    }
    // Has a real file, so only its project can be the reason for a refusal.
    media_->Put({.id = "other", .kind = "video", .project_id = "p2"}, dir_.Join("a1.mp4"));
    // Names no project, which the default MayUse leaves to the library; with none, the asset is
    // admitted.
    media_->Put({.id = "shared", .kind = "video"}, dir_.Join("a2.mp4"));
    // The file is a playable video, so the refusal must come from the recorded kind.
    media_->Put({.id = "img", .kind = "image", .project_id = "p1"}, dir_.Join("a1.mp4"));
    // The asset is found, but it has no file to lease.
    media_->Put({.id = "nofile", .kind = "video", .project_id = "p1"}, "");
  }

  Service Make(std::shared_ptr<const SettingsStore> settings) {
    // The clock is fixed, so a generated draft name does not depend on when the test runs.
    return Service(timelines_, media_, std::move(settings),
                   std::make_shared<writer::FFProbeReader>(),
                   [] { return std::chrono::system_clock::from_time_t(1769823725); });
  }
  // The root is only named here, not created; the failure test relies on that to show that nothing
  // was written.
  Service Make() { return Make(std::make_shared<testing::FixedSettingsStore>(root_)); }

  Result<ExportResponse> Export(const Service& service, const std::string& doc,
                                const std::string& name = "ep", const std::string& root = "",
                                bool replace = false, bool copy = false) {
    // The blanks around the project id put its trimming to use in every export made through this
    // helper.
    return service.ExportEpisode(Context::Background(), " p1 ", doc, name, root, replace, copy);
  }

  testsupport::TempDir dir_{"jianying-export"};
  // Built from dir_, so it has to be declared after it.
  std::string root_ = dir_.Join("drafts");
  std::shared_ptr<testing::MemoryTimelineStore> timelines_ =
      std::make_shared<testing::MemoryTimelineStore>();
  std::shared_ptr<testing::FileMediaStore> media_ = std::make_shared<testing::FileMediaStore>();
};

TEST_F(ExportServiceTest, ReadyClipsInStartOrderBecomeADraftBelowTheRoot) {
  // The clips are saved at starts 5, 0 and 2, and the last is pending. Sorting and filtering leave
  // a1, then a2, with one skipped.
  timelines_->Save("d", EpisodeJSON({ClipJSON(URL("a2"), 5), ClipJSON(URL("a1"), 0),
                                     ClipJSON(URL("a1"), 2, "pending")},
                                    " 9:16 "));
  const Service service = Make();
  // The padded document id must still find "d", and the empty name asks for a generated one.
  Result<ExportResponse> done = Export(service, " d ", "");
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->shot_count, 2);
  EXPECT_EQ(done->skipped_count, 1);
  // Two files of one second each. The gap between the starts 0 and 5 is not carried over, or the
  // total would be 6000000.
  EXPECT_EQ(done->duration_micros, 2000000);
  EXPECT_EQ(fs::path(done->draft_path).parent_path(), root_);
  // The reported name must be the folder's real name, not merely similar to it.
  EXPECT_EQ(done->draft_name, fs::path(done->draft_path).filename());
  EXPECT_THAT(done->draft_name, ::testing::MatchesRegex("第一集-[0-9]{8}-[0-9]{6}"));
  // Two and not three: the pending clip never reaches the media store.
  EXPECT_EQ(media_->acquired.load(), 2);
  EXPECT_EQ(media_->released.load(), 2);

  const json content = json::parse(FileText(done->draft_path + "/draft_content.json"));
  // The ratio was saved as " 9:16 ", so this also shows that it is trimmed.
  EXPECT_EQ(content["canvas_config"],
            json::parse(R"({"height":1920,"ratio":"original","width":1080})"));
  EXPECT_EQ(content["fps"], 30);
  const json& videos = content["materials"]["videos"];
  ASSERT_EQ(videos.size(), 2u);
  // a1 comes first although it was saved second, and the path is the original file because no copy
  // was asked for.
  EXPECT_EQ(videos[0]["path"], dir_.Join("a1.mp4"));
  EXPECT_EQ(videos[1]["path"], dir_.Join("a2.mp4"));
  // The width of the file itself, not the 1080 of the canvas.
  EXPECT_EQ(videos[0]["width"], 320);
  EXPECT_TRUE(fs::exists(done->draft_path + "/draft_meta_info.json"));
  // The writer makes this folder for copied media, and nothing was copied here.
  EXPECT_FALSE(fs::exists(done->draft_path + "/materials"));

  // Named by the request (made safe), with the other canvases; a shared asset is exported.
  timelines_->Save("square", EpisodeJSON({ClipJSON(URL("shared"), 0)}, "1:1"));
  // The other accepted form of asset URL, with an empty ratio that must fall back to the wide
  // canvas.
  timelines_->Save("wide", EpisodeJSON({ClipJSON("/api/v1/media/assets/a1/content", 0)}, ""));
  for (const auto& [doc, width, height] :
       {std::tuple{"square", 1080, 1080}, std::tuple{"wide", 1920, 1080}}) {
    SCOPED_TRACE(doc);
    Result<ExportResponse> named = Export(service, doc, std::string(" a/b:c ") + doc);
    PLUVO_ASSERT_OK(named);
    // The slash and the colon each became a space and the leading blank went, so the name cannot
    // open a folder level of its own.
    EXPECT_EQ(named->draft_path, root_ + "/a b c " + doc);
    const json canvas = json::parse(FileText(named->draft_path + "/draft_content.json"));
    EXPECT_EQ(canvas["canvas_config"]["width"], width);
    EXPECT_EQ(canvas["canvas_config"]["height"], height);
  }
}

TEST_F(ExportServiceTest, FailuresTestAsTheirErrorsAndReleaseEveryLease) {
  timelines_->Save("no-video", R"({"tracks":[{"type":"audio","clips":[]}]})");
  timelines_->Save("pending", EpisodeJSON({ClipJSON(URL("a1"), 0, "pending")}));
  // In this and the other two-clip episodes the first clip is good, so a lease is already held
  // when the second one fails.
  timelines_->Save("files", EpisodeJSON({ClipJSON(URL("a1"), 0), ClipJSON("/files/abc.mp4", 1)}));
  timelines_->Save("foreign", EpisodeJSON({ClipJSON(URL("a1"), 0), ClipJSON(URL("other"), 1)}));
  timelines_->Save("missing", EpisodeJSON({ClipJSON(URL("gone"), 0)}));
  timelines_->Save("image", EpisodeJSON({ClipJSON(URL("a1"), 0), ClipJSON(URL("img"), 1)}));
  timelines_->Save("nofile", EpisodeJSON({ClipJSON(URL("a2"), 0), ClipJSON(URL("nofile"), 1)}));
  // Tracks is an object where a list is expected, so decoding fails before any clip is looked at.
  timelines_->Save("broken", R"({"tracks":{}})");
  timelines_->Save("ok", EpisodeJSON({ClipJSON(URL("a1"), 0)}));
  const Service service = Make();
  const Error unavailable = settings::ErrAppSettingStoreUnavailable;
  // One failing export. A null settings pointer means a service without a settings store, and the
  // message is compared in full, including the detail after the sentinel's text.
  struct Case {
    std::string doc;
    std::shared_ptr<const SettingsStore> settings;
    std::string root;
    Error is;
    std::string message;
  };
  const auto configured = std::make_shared<testing::FixedSettingsStore>(root_);
  const Case cases[] = {
      {"unknown", configured, "", ErrTimelineNotFound, "episode timeline state not found"},
      {" ", configured, "", ErrTimelineNotFound,
       "episode timeline state not found: documentId is required"},
      {"no-video", configured, "", ErrNothingToExport, "no exportable storyboard videos"},
      {"pending", configured, "", ErrNothingToExport, "no exportable storyboard videos"},
      {"ok", nullptr, root_, ErrRootNotConfigured, "jianying draft root is not configured"},
      {"ok", std::make_shared<testing::FixedSettingsStore>(" "), root_, ErrRootNotConfigured,
       "jianying draft root is not configured"},
      {"ok", std::make_shared<testing::FixedSettingsStore>("", unavailable), "", unavailable,
       "app setting store is unavailable"},
      {"files", configured, "", ErrUnsupportedMediaAssetURL,
       "unsupported media asset url: /files/abc.mp4"},
      {"foreign", configured, "", ErrMediaAssetNotFound, "media asset not found: other"},
      {"missing", configured, "", ErrMediaAssetNotFound, "media asset not found: gone"},
      {"image", configured, "", ErrMediaAssetInvalid,
       "media asset is invalid: media asset img is not a video"},
      {"nofile", configured, "", ErrMediaAssetNotFound, "media asset not found: nofile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.message);
    // Settings differ from case to case, so each gets its own service; they share one media store,
    // whose counters add up over the whole test.
    Result<ExportResponse> got =
        Make(c.settings)
            .ExportEpisode(Context::Background(), "p1", c.doc, "", c.root, false, false);
    ASSERT_FALSE(got.ok());
    // Identity must survive the wrapping: the text has grown by an id or a URL, and Is still has
    // to match the sentinel.
    EXPECT_TRUE(Is(got.error(), c.is)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.message);
  }
  Result<ExportResponse> blank_project =
      service.ExportEpisode(Context::Background(), " ", "ok", "", "", false, false);
  ASSERT_FALSE(blank_project.ok());
  EXPECT_TRUE(Is(blank_project.error(), ErrMediaAssetInvalid));
  Result<ExportResponse> broken = Export(service, "broken");
  ASSERT_FALSE(broken.ok());
  // Only the start is fixed; the rest comes from the decoder.
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("episode must be valid JSON: "));
  // A name the writer refuses fails after the leases were taken.
  Result<ExportResponse> dots = Export(service, "ok", " .. ");
  ASSERT_FALSE(dots.ok());
  // Cleaning reduced " .. " to "..", which as a folder name would mean the parent of the root.
  EXPECT_EQ(dots.error().Message(), "draft name must not contain path separators: ..");

  // Without this the equality below could hold as zero equals zero.
  EXPECT_GT(media_->acquired.load(), 0);
  EXPECT_EQ(media_->acquired.load(), media_->released.load());
  // None of the failures above may have created even the root folder.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ExportServiceTest, RequestedRootsMustLieInsideTheConfiguredOne) {
  timelines_->Save("ok", EpisodeJSON({ClipJSON(URL("a1"), 0)}));
  const Service service = Make();
  // Unlike in the other tests the root has to exist beforehand, because the links are placed in
  // it.
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0755), 0);
  // A link that lies inside the root but leads out of it; a check of the path's text alone would
  // accept it.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), (root_ + "/out").c_str()), 0);
  // The target does not exist, so a folder made through this link would appear outside the root.
  ASSERT_EQ(::symlink(dir_.Join("nowhere").c_str(), (root_ + "/dangling").c_str()), 0);
  // The reverse case: the link lies outside, but its target is the root itself.
  ASSERT_EQ(::symlink(root_.c_str(), dir_.Join("alias").c_str()), 0);

  // The requested root and the draft path expected for it. Paths are answered in resolved form:
  // "x/../season" gives "season" though there is no "x", and "alias/two" gives "two" below the
  // real root.
  const std::pair<std::string, std::string> accepted[] = {
      {root_, root_ + "/ep"},
      {" " + root_ + "/ ", root_ + "/ep"},
      {root_ + "/season/one", root_ + "/season/one/ep"},
      {root_ + "/x/../season", root_ + "/season/ep"},
      {dir_.Join("alias/two"), root_ + "/two/ep"},
  };
  for (const auto& [requested, draft] : accepted) {
    SCOPED_TRACE(requested);
    // The first two rows lead to the same folder, so without replacement the second would fail
    // with ErrDraftExists.
    Result<ExportResponse> done = Export(service, "ok", "ep", requested, /*replace=*/true);
    PLUVO_ASSERT_OK(done);
    EXPECT_EQ(done->draft_path, draft);
    EXPECT_TRUE(fs::exists(draft + "/draft_content.json"));
  }
  // The parent, a sibling whose name merely begins with the root's, a climb by "..", both links, a
  // relative path and the file system's top. The sibling shows that comparing string prefixes is
  // not enough.
  const std::string refused[] = {
      dir_.path(),           dir_.Join("drafts-other"), root_ + "/../escape", root_ + "/out",
      root_ + "/out/deeper", root_ + "/dangling/sub",   "relative/drafts",    "/",
  };
  for (const std::string& requested : refused) {
    SCOPED_TRACE(requested);
    Result<ExportResponse> got = Export(service, "ok", "ep", requested, /*replace=*/true);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrDraftsRootOutside));
    EXPECT_EQ(got.error().Message(),
              "drafts root must be inside the configured jianying draft root");
  }
  // Being refused is not enough: no folder or file may have been made on the way to the refusal.
  EXPECT_TRUE(fs::is_empty(dir_.Join("elsewhere")));
  EXPECT_FALSE(fs::exists(dir_.Join("nowhere")));
  EXPECT_FALSE(fs::exists(dir_.Join("drafts-other")));
  EXPECT_FALSE(fs::exists(dir_.Join("escape")));
  // A relative root would have ended up in the working directory of the test.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(ExportServiceTest, ExistingFoldersAnswerDraftExistsAndStayIntact) {
  timelines_->Save("ok", EpisodeJSON({ClipJSON(URL("a1"), 0)}));
  const Service service = Make();
  PLUVO_ASSERT_OK(Export(service, "ok", "ep"));
  // Same name, and replacement is off by default in the helper.
  Result<ExportResponse> again = Export(service, "ok", "ep");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), writer::ErrDraftExists));
  EXPECT_EQ(again.error().Message(), "draft already exists: " + root_ + "/ep");

  fs::create_directories(root_ + "/mine");
  std::ofstream(root_ + "/mine/keep.txt") << "mine";
  // Replacement does not reach every folder: this one holds only a user's file and no draft, so
  // the writer refuses it, whereas a draft it wrote earlier is replaced under the same flag.
  Result<ExportResponse> over = Export(service, "ok", "mine", "", /*replace=*/true);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), writer::ErrDraftExists));
  EXPECT_EQ(FileText(root_ + "/mine/keep.txt"), "mine");
  // These conflicts arise in the writer, after the leases were taken.
  EXPECT_EQ(media_->acquired.load(), media_->released.load());
}

TEST_F(ExportServiceTest, StoredFactsStandInForFFprobeAndRemoteAssetsAreCopied) {
  // Not a video ffprobe can read: only the library's facts give its length.
  const std::string text = dir_.Join("notes.mp4");
  std::ofstream(text) << "not a video";
  media_->Put({.storage_kind = "s3",
               .id = "remote",
               .kind = "video",
               .project_id = "p1",
               .duration_seconds = 4.5,
               .width = 1080,
               .height = 1920},
              text);
  // The same unreadable file without stored facts, so the two assets differ only in what the
  // library knows about them.
  media_->Put({.id = "unknown", .kind = "video", .project_id = "p1"}, text);
  timelines_->Save("remote", EpisodeJSON({ClipJSON(URL("remote"), 0)}));
  timelines_->Save("unknown", EpisodeJSON({ClipJSON(URL("unknown"), 0)}));
  // The ffprobe path names nothing, so every probe fails and a length can only come from stored
  // facts.
  const Service service(timelines_, media_, std::make_shared<testing::FixedSettingsStore>(root_),
                        std::make_shared<writer::FFProbeReader>(dir_.Join("no-ffprobe"), ""));
  Result<ExportResponse> done = Export(service, "remote", "remote");
  PLUVO_ASSERT_OK(done);
  // The stored 4.5 seconds, in microseconds.
  EXPECT_EQ(done->duration_micros, 4500000);
  // Copying was not asked for; the s3 storage kind of the leased asset brought it about.
  EXPECT_EQ(FileText(done->draft_path + "/materials/notes.mp4"), "not a video");
  const json content = json::parse(FileText(done->draft_path + "/draft_content.json"));
  // The draft must point at its own copy, as the leased file may be gone once the export returns.
  EXPECT_EQ(content["materials"]["videos"][0]["path"], done->draft_path + "/materials/notes.mp4");
  EXPECT_EQ(content["materials"]["videos"][0]["height"], 1920);

  Result<ExportResponse> unknown = Export(service, "unknown", "unknown");
  ASSERT_FALSE(unknown.ok());
  // Shots are counted from 1 in the writer's message.
  EXPECT_EQ(unknown.error().Message(), "probing shot 1 metadata: video metadata is unavailable");

  // Without leases the files are served where they are and copied only when asked.
  media_->leases = false;
  // The asset is still an s3 one, but the remote flag is set only when a lease is taken, so the
  // copy has to be requested here.
  Result<ExportResponse> served = Export(service, "remote", "served", "", false, /*copy=*/true);
  PLUVO_ASSERT_OK(served);
  EXPECT_EQ(FileText(served->draft_path + "/materials/notes.mp4"), "not a video");
  EXPECT_EQ(media_->acquired.load(), media_->released.load());
}

// A kill between writing an export's folder and renaming it leaves the folder under its
// temporary name; a start removes those and nothing of the user's beside them.
TEST_F(ExportServiceTest, AStartRemovesTheFoldersOfInterruptedExportsOnly) {
  // Names as the writer forms them: a dot, the draft's name, ".tmp-" and eight lowercase hex
  // digits. The second shows that blanks and non-ASCII text in the name do no harm.
  const std::vector<std::string> interrupted = {".ep.tmp-0a1b2c3d", ".第 1 集.tmp-ffffffff"};
  // After the finished draft "ep", each name breaks the pattern in one way: a suffix that is not
  // hex, no leading dot, uppercase digits, and text after the digits.
  const std::vector<std::string> kept = {"ep", ".ep.tmp-notes", "ep.tmp-0a1b2c3d",
                                         ".ep.tmp-0A1B2C3D", ".ep.tmp-0a1b2c3d.bak"};
  for (const std::string& name : interrupted) {
    // The folders are not empty, so the sweep has to remove their contents too.
    fs::create_directories(root_ + "/" + name + "/materials");
    std::ofstream(root_ + "/" + name + "/draft_content.json") << "{";
  }
  for (const std::string& name : kept) fs::create_directories(root_ + "/" + name);
  // A file of the name is not an export's folder.
  std::ofstream(root_ + "/.ep.tmp-00000000") << "a user's file";

  const Service service = Make();
  // One second ahead, so that the folders just made count as older than the cutoff.
  const Time later = Time::FromUnixNano(Time::Now().UnixNano() + 1000000000);
  // This cutoff lies one nanosecond after the Unix epoch, so every folder here is newer and must
  // stay.
  EXPECT_EQ(service.SweepInterruptedExports(Context::Background(), Time::FromUnixNano(1)), 0)
      << "an export begun after the cutoff stays";
  // Without a settings store there is no root to look in, and that is a count of zero, not a
  // failure.
  EXPECT_EQ(Make(nullptr).SweepInterruptedExports(Context::Background(), later), 0);
  // The two interrupted folders; the regular file with a matching name is neither removed nor
  // counted.
  EXPECT_EQ(service.SweepInterruptedExports(Context::Background(), later), 2);
  for (const std::string& name : interrupted) EXPECT_FALSE(fs::exists(root_ + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::is_directory(root_ + "/" + name)) << name;
  EXPECT_TRUE(fs::is_regular_file(root_ + "/.ep.tmp-00000000"));
}

}  // namespace
}  // namespace pluvo::service::draftexport
