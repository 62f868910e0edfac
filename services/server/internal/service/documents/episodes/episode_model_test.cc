/*
 * Checks the episode view of a document through its public functions: short Markdown texts go into
 * FromDocument, and the sections, tracks and clips that come out are compared with literal values.
 * The heading texts decide the clip ids, and the tests for MergeGeneratedMedia rely on that,
 * naming in a hand-made stored episode the ids or section ids that the built one will have. Size
 * assertions come before indexing where a track may hold fewer clips, so a wrong count ends the
 * test instead of reading past the end. No state is shared between tests.
 */
#include "services/server/internal/service/documents/episodes/episode_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documents::episodes {
namespace {

using ::testing::ElementsAre;

// The fixed id is what makes the episode id "episode-d1". An empty category keeps a text out of
// the storyboard reading.
documentrecords::WorkspaceDocument Doc(std::string content, std::string category = "",
                                       std::string title = "") {
  documentrecords::WorkspaceDocument doc;
  doc.id = "d1";
  doc.title = std::move(title);
  doc.content = std::move(content);
  doc.category = std::move(category);
  return doc;
}

// Returns a reference into the episode, so callers keep the episode in a local and never pass a
// temporary.
const TimelineTrackRecord& TrackOf(const EpisodeRecord& e, const std::string& type) {
  for (const TimelineTrackRecord& t : e.tracks) {
    if (t.type == type) return t;
  }
  // Static, so the returned reference stays valid. ADD_FAILURE marks the test failed but does not
  // stop it.
  static const TimelineTrackRecord none;
  ADD_FAILURE() << "no track " << type;
  return none;
}

std::vector<std::string> ClipIDs(const TimelineTrackRecord& track) {
  std::vector<std::string> ids;
  for (const TimelineClipRecord& c : track.clips) ids.push_back(c.id);
  return ids;
}

// In the first case the leading "第" is trimmed, "集" and the space together become one "-", and the
// "!" at the end goes. Two Han characters alone leave nothing, hence "section". 75.9 seconds drops
// its fraction and gives 1 minute 15.
TEST(EpisodeModelTest, SlugsAndTimes) {
  struct Case {
    std::string in, want;
  } slugs[] = {
      {"第1集 Opening!", "1-opening"}, {"开场", "section"}, {"--A  b--", "a-b"}, {"", "section"}};
  for (const Case& c : slugs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SlugifyEpisodeValue(c.in), c.want);
  }
  EXPECT_EQ(FormatEpisodeTimelineTime(75.9), "01:15");
  EXPECT_EQ(FormatEpisodeTimelineTime(6000), "100:00");
  EXPECT_EQ(FormatEpisodeTimelineTime(3), "00:03");
}

TEST(EpisodeModelTest, TimelineReadingBuildsSegmentsAndFixedClips) {
  // A video block wins over the storyboard category.
  const std::string content =
      "intro\n# 第一场\n```video\nstart: 0\nend: 8\naudio: 欢迎回来。今天很冷。\n```\n"
      "# Opening Scene\n```video\nstart: x\nvisual: city\n```\n"
      "# Opening Scene\n```video\nstart: 2\nend: 4\n```\n";
  EpisodeRecord e = FromDocument(Doc(content, "storyboard"));
  EXPECT_EQ(e.id, "episode-d1");
  EXPECT_EQ(e.aspect_ratio, "16:9");
  EXPECT_EQ(e.title, "第一场");  // the first level-one heading
  // The largest segment end, 8, not that of the last segment, 4.
  EXPECT_EQ(e.duration, 8);
  ASSERT_EQ(e.tracks.size(), 5u);
  EXPECT_EQ(e.tracks[0].id, "track-video");
  EXPECT_EQ(e.tracks[4].id, "track-assets");
  // These ids keep Han characters, which SlugifyEpisodeValue would drop. The index in front keeps
  // the two segments titled "Opening Scene" apart.
  EXPECT_THAT(ClipIDs(TrackOf(e, "video")),
              ElementsAre("video-0-第一场", "video-1-opening-scene", "video-2-opening-scene"));
  // The caption takes only the first sentence of the audio, without its full stop, and ends at 4
  // although the segment runs to 8.
  const TimelineTrackRecord& caption = TrackOf(e, "caption");
  EXPECT_EQ(caption.clips[0].content, "欢迎回来");
  EXPECT_EQ(caption.clips[0].end, 4);
  // start does not parse: 0; no end: end = start.
  EXPECT_EQ(TrackOf(e, "video").clips[1].start, 0);
  EXPECT_EQ(TrackOf(e, "video").clips[1].end, 0);
  EXPECT_EQ(TrackOf(e, "video").clips[1].prompt, "city");
  // Only the first segment has an audio line, and a segment without one adds no voiceover clip.
  // Unlike the caption, the clip holds the whole text and lasts the whole segment.
  ASSERT_EQ(TrackOf(e, "voiceover").clips.size(), 1u);
  EXPECT_EQ(TrackOf(e, "voiceover").clips[0].content, "欢迎回来。今天很冷。");
  EXPECT_EQ(TrackOf(e, "voiceover").clips[0].end, 8);
  for (const TimelineTrackRecord& t : e.tracks) {
    for (const TimelineClipRecord& c : t.clips) EXPECT_EQ(c.status, "draft") << c.id;
  }
  // The music runs for the whole episode. The second asset clip starts at 2, six seconds before
  // the end at 8.
  EXPECT_EQ(TrackOf(e, "music").clips[0].end, 8);
  EXPECT_EQ(TrackOf(e, "asset").clips[1].start, 2);
}

TEST(EpisodeModelTest, DeclaredDurationAndShortEpisodeAssets) {
  // duration: 1.5 declares 1, below the computed 12; duration: 90 raises it.
  EXPECT_EQ(FromDocument(Doc("# A\nduration: 1.5\n")).duration, 12);
  // A declared duration works as a lower bound: 90 exceeds the 12 seconds of one scene and wins.
  EXPECT_EQ(FromDocument(Doc("# A\nx\nduration: 90\n")).duration, 90);
  EpisodeRecord e = FromDocument(Doc("# S\n```video\nstart: 0\nend: 3\n```\n"));
  const TimelineTrackRecord& assets = TrackOf(e, "asset");
  EXPECT_EQ(assets.clips[0].end, 3);
  // Six seconds back from 3 would be negative, so the start is expected at 0.
  EXPECT_EQ(assets.clips[1].start, 0);
  EXPECT_EQ(assets.clips[1].end, 3);
  EXPECT_EQ(assets.clips[1].content, "最终交接点位于 00:03。");
  EXPECT_EQ(assets.clips[1].source, "计划导出");
}

TEST(EpisodeModelTest, HeadingsReading) {
  EpisodeRecord empty = FromDocument(Doc("", "", "第一集"));
  EXPECT_EQ(empty.title, "第一集");
  EXPECT_EQ(empty.duration, 12);
  ASSERT_EQ(empty.sections.size(), 1u);
  // A text without headings still gives one scene, named after the document. Its title has no a-z
  // or 0-9, so the clip id ends in "section".
  EXPECT_EQ(empty.sections[0].title, "第一集");
  EXPECT_EQ(empty.sections[0].summary, "剧集草稿备注。");
  EXPECT_THAT(ClipIDs(TrackOf(empty, "video")), ElementsAre("video-0-section"));

  EpisodeRecord e = FromDocument(Doc(
      "---\ntitle: ignored\n---\n# Intro\n- one\n```\ncode\n```\n### Scene B\nbody\n#### deep\n"));
  // The front matter's title outranks the first heading, "Intro".
  EXPECT_EQ(e.title, "ignored");
  EXPECT_THAT(ClipIDs(TrackOf(e, "video")), ElementsAre("video-0-intro", "video-1-scene-b"));
  // The list dash and the fenced code are left out of a scene's content.
  EXPECT_EQ(TrackOf(e, "video").clips[0].content, "one");
  // A level-four heading opens no scene and stays in the body as text.
  EXPECT_EQ(TrackOf(e, "video").clips[1].content, "body\n#### deep");
  EXPECT_THAT(ClipIDs(TrackOf(e, "voiceover")),
              ElementsAre("voiceover-0-intro", "voiceover-1-scene-b"));
  // Scenes last 12 seconds each, so the second starts at 12 and the episode ends at 24. Its
  // caption covers the first 6 seconds, 12 to 18.
  EXPECT_EQ(TrackOf(e, "caption").clips[1].start, 12);
  EXPECT_EQ(TrackOf(e, "caption").clips[1].end, 18);
  EXPECT_EQ(e.sections[1].id, "section-video-1-scene-b");
  EXPECT_EQ(e.duration, 24);
}

TEST(EpisodeModelTest, StoryboardReading) {
  const std::string marker = "<!-- section-id: section_0123456789abcdef -->";
  const std::string content =
      "# 分镜\n## 开场\n镜头一\n台词：无\n台词：\n---\n<!-- note -->\n- - -\n"
      "旁白（小林）：我回来了\n对白（阿梅）: 走吧\n" +
      marker + "\n## **Two**\n";
  // The category matches despite its spaces and capital letter.
  EpisodeRecord e = FromDocument(Doc(content, " Storyboard "));
  EXPECT_EQ(e.title, "分镜");
  // Two segments of 15 seconds each.
  EXPECT_EQ(e.duration, 30);
  const TimelineTrackRecord& video = TrackOf(e, "video");
  EXPECT_THAT(ClipIDs(video), ElementsAre("video-0-section", "video-1-two"));
  // The "---" line and the comments are dropped, but "- - -" is taken as a list item and loses
  // only its first dash.
  EXPECT_EQ(video.clips[0].content,
            "镜头一\n台词：无\n台词：\n- -\n旁白（小林）：我回来了\n对白（阿梅）: 走吧");
  // The marker stands above the second heading, so it names that segment, not the one whose text
  // it follows.
  EXPECT_EQ(video.clips[1].source_section_id, "section_0123456789abcdef");
  // A segment without text gets a placeholder.
  EXPECT_EQ(video.clips[1].content, "（占位：待填写）");
  EXPECT_EQ(video.clips[1].start, 15);
  // The "台词" lines with "无" or nothing after the colon add no clip to either track. The speaker in
  // brackets is cut off, and both the full-width and the ASCII colon end the label.
  ASSERT_EQ(TrackOf(e, "voiceover").clips.size(), 1u);
  EXPECT_EQ(TrackOf(e, "voiceover").clips[0].content, "我回来了");
  ASSERT_EQ(TrackOf(e, "caption").clips.size(), 1u);
  EXPECT_EQ(TrackOf(e, "caption").clips[0].content, "走吧");
  EXPECT_EQ(TrackOf(e, "caption").clips[0].title, "开场 字幕");

  // Without a level-two heading: the headings reading and its fallback title.
  EpisodeRecord plain = FromDocument(Doc("plain text", "storyboard"));
  EXPECT_EQ(plain.title, "未命名剧集");
}

TEST(EpisodeModelTest, MergeTakesMediaOfMatchingClips) {
  EpisodeRecord built = FromDocument(Doc("# A\nx\n# B\ny\n"));
  EpisodeRecord stored;
  TimelineTrackRecord video{"t", "video", "", {}};
  TimelineClipRecord ready;
  ready.id = "video-0-a";
  // Differs from the built title "A", so the match can only come from the id.
  ready.title = "old title";
  ready.status = "ready";
  ready.video_url = "/media-assets/a7/content";
  TimelineClipRecord draft;
  draft.id = "video-1-b";
  draft.status = "draft";
  video.clips = {ready, draft};
  // The same id on a track of another type does not match.
  TimelineTrackRecord other{"o", "caption", "", {ready}};
  other.clips[0].id = "caption-0-a";
  other.clips[0].title = "x";
  stored.tracks = {video};
  EpisodeRecord merged = MergeGeneratedMedia(built, stored);
  const TimelineTrackRecord& v = TrackOf(merged, "video");
  EXPECT_EQ(v.clips[0].video_url, "/media-assets/a7/content");
  EXPECT_EQ(v.clips[0].status, "ready");
  // Only media and status are taken over; the title stays the built one.
  EXPECT_EQ(v.clips[0].title, "A");
  EXPECT_EQ(v.clips[1].status, "draft");
  EXPECT_TRUE(v.clips[1].video_url.empty());
  EXPECT_TRUE(TrackOf(merged, "caption").clips[0].video_url.empty());
}

// Only the first heading has a section marker, and both share one title, so neither the missing
// section id nor the title can match the second clip.
TEST(EpisodeModelTest, MergeBySectionFallsThroughWhenAmbiguous) {
  const std::string content =
      "<!-- section-id: section_0123456789abcdef -->\n## 开场\nshot\n## 开场\nother\n";
  EpisodeRecord built = FromDocument(Doc(content, "storyboard"));
  TimelineClipRecord by_section;
  // No built clip has this id, and the title stays empty, which leaves the section id as the only
  // possible match.
  by_section.id = "elsewhere";
  by_section.source_section_id = "section_0123456789abcdef";
  by_section.status = "ready";
  by_section.video_url = "u1";
  {
    EpisodeRecord stored;
    stored.tracks = {{"t", "video", "", {by_section}}};
    EpisodeRecord merged = MergeGeneratedMedia(built, stored);
    EXPECT_EQ(TrackOf(merged, "video").clips[0].video_url, "u1");
    EXPECT_TRUE(TrackOf(merged, "video").clips[1].video_url.empty());
  }
  {
    // Two stored clips of the section: the section rule does not decide, and the title
    // occurs twice among the built clips, so nothing matches.
    EpisodeRecord stored;
    // The copy keeps the section id, so two stored clips now claim the same section.
    TimelineClipRecord twin = by_section;
    twin.title = "开场";
    stored.tracks = {{"t", "video", "", {by_section, twin}}};
    EpisodeRecord merged = MergeGeneratedMedia(built, stored);
    EXPECT_TRUE(TrackOf(merged, "video").clips[0].video_url.empty());
  }
}

}  // namespace
}  // namespace pluvo::service::documents::episodes
