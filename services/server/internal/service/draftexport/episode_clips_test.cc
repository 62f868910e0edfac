// Which clips of a saved episode are exported and in which order, the asset ids inside
// clip URLs, and the draft folder names.
#include "services/server/internal/service/draftexport/episode_clips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/draftexport/draft_names.h"

namespace pluvo::service::draftexport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces a selection to its URLs, which serve as clip labels in the expectations below.
std::vector<std::string> URLs(const ClipSelection& selection) {
  std::vector<std::string> urls;
  for (const EpisodeClip& clip : selection.clips) urls.push_back(clip.video_url);
  return urls;
}

TEST(ExportableVideoClipsTest, ReadyClipsOfTheFirstVideoTrackByStartThenEnd) {
  // The clip labelled " five " is saved first but starts last, and the two clips from 0 to 2
  // follow a longer one with the same start, so saved order alone cannot satisfy the test. Fields
  // such as "duration" and "id" show that unknown ones are accepted at each level.
  Result<EpisodeForExport> episode = DecodeEpisodeForExport(R"({
    "title": "第一集", "aspectRatio": "9:16", "duration": 12, "sections": [],
    "tracks": [
      {"type": "audio", "clips": [{"start": 0, "status": "ready", "videoUrl": "audio"}]},
      {"id": "track-video", "type": " video ", "clips": [
        {"id": "c1", "start": 5, "end": 9, "status": "ready", "videoUrl": " five "},
        {"start": 0, "end": 4, "status": "ready", "videoUrl": "zero-long"},
        {"start": 0, "end": 2, "status": " ready ", "videoUrl": "zero-short"},
        {"start": 0, "end": 2, "status": "ready", "videoUrl": "zero-short-second"},
        {"start": 1, "end": 2, "status": "pending", "videoUrl": "pending"},
        {"start": 2, "end": 3, "status": "Ready", "videoUrl": "capitalised"},
        {"start": 3, "end": 4, "status": "ready", "videoUrl": "  "},
        {"start": 4, "end": 5, "status": "ready"}
      ]},
      {"type": "video", "clips": [{"start": 0, "status": "ready", "videoUrl": "second track"}]}
    ]})");
  PLUVO_ASSERT_OK(episode);
  EXPECT_EQ(episode->title, "第一集");
  EXPECT_EQ(episode->aspect_ratio, "9:16");
  const ClipSelection kept = ExportableVideoClips(*episode);
  // The two short clips tie on both times and keep their saved order; the shorter end puts them
  // before "zero-long".
  EXPECT_THAT(URLs(kept), ElementsAre("zero-short", "zero-short-second", "zero-long", "five"));
  // The four are the pending clip, the one marked "Ready", the one with a blank URL and the one
  // with no URL. The audio track and the second video track add nothing.
  EXPECT_EQ(kept.skipped, 4);

  Result<EpisodeForExport> no_video = DecodeEpisodeForExport(
      R"({"tracks":[{"type":"audio","clips":[{"status":"ready","videoUrl":"a"}]}]})");
  PLUVO_ASSERT_OK(no_video);
  const ClipSelection none = ExportableVideoClips(*no_video);
  EXPECT_TRUE(none.clips.empty());
  EXPECT_EQ(none.skipped, 0);

  // Valid JSON of the wrong shape, a string where the tracks array belongs, gets the same error
  // prefix as broken text.
  Result<EpisodeForExport> broken = DecodeEpisodeForExport(R"({"tracks":"no"})");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), HasSubstr("episode must be valid JSON: "));
}

TEST(MediaAssetIDFromURLTest, TheRouteFormsWithDecodingAndNothingElse) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  // "a%2520b" yields "a b" because the id is decoded twice: "%25" becomes "%", and the resulting
  // "%20" becomes a blank. An id that decodes to just a blank, or holds a bad escape such as
  // "%zz", gives nothing. With two matches in one path, the first wins.
  const Case cases[] = {
      {"/api/v1/media-assets/abc/content", "abc"},
      {"/api/v1/media/assets/abc/content", "abc"},
      {"/api/v1/asset-catalog/assets/0123abcd/content", "0123abcd"},
      {"http://127.0.0.1:1/api/v1/asset-catalog/assets/a%2520b/content?x=1", "a b"},
      {"/api/v1/asset-catalog/assets/abc/cover", std::nullopt},
      {"/api/v1/asset-catalog/assets/abc", std::nullopt},
      {"/api/v1/asset-catalog/abc/content", std::nullopt},
      {"/api/v1/assets/abc/content", std::nullopt},
      {" /api/v1/projects/p1/media-assets/abc/content?download=1#t ", "abc"},
      {"http://127.0.0.1:8080/api/v1/media-assets/a%2520b/content", "a b"},
      {"/x/media-assets/first/content/media-assets/second/content", "first"},
      {"/api/v1/media-assets/%20/content", std::nullopt},
      {"/api/v1/media-assets/abc", std::nullopt},
      {"/api/v1/media-assets/abc/poster", std::nullopt},
      {"/api/v1/media/assets/abc", std::nullopt},
      {"/files/abc.mp4", std::nullopt},
      {"/api/v1/media-assets/%zz/content", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MediaAssetIDFromURL(c.url), c.id);
  }
}

TEST(DraftNamesTest, SanitisedNamesAndTheDefaultFromTitleAndLocalTime) {
  // "../.." keeps its dots and loses only the slash. The 59 letters plus " b" make 61 code points;
  // the cut at 60 leaves a trailing blank, which is trimmed, so 59 remain. The last case shows the
  // limit counts code points, not bytes: three Chinese characters and 57 letters are 60 code
  // points but 66 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a b c"},
      {"  \"x\" *y* <z> ?|\\ ", "x y z"},
      {"tab\tand\n new  line", "tab and new line"},
      {"../..", ".. .."},
      {"///", ""},
      {std::string(59, 'a') + " b", std::string(59, 'a')},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"第一集" + std::string(58, 'y'), "第一集" + std::string(57, 'y')},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SanitizeDraftName(name), want);
  }

  // 2026-01-31 01:42:05 UTC is 09:42:05 at UTC+8.
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // A fixed instant and zone make the stamp predictable. POSIX zone strings count hours west of
  // UTC, so "CST-8" means eight hours ahead.
  const auto now = std::chrono::system_clock::from_time_t(1769823725);
  EXPECT_EQ(DefaultDraftName("第一集", now), "第一集-20260131-094205");
  // The title is not empty as given but becomes so once its slash is blanked, which brings in the
  // default name.
  EXPECT_EQ(DefaultDraftName(" / ", now), "剪映草稿-20260131-094205");
  // The title is cut to 60 before the stamp is added, so the stamp stays whole.
  EXPECT_EQ(DefaultDraftName(std::string(80, 'z'), now), std::string(60, 'z') + "-20260131-094205");
}

}  // namespace
}  // namespace pluvo::service::draftexport
