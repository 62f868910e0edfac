// The three readings of a document as an episode and the merge of saved media.
#include "services/server/internal/service/documents/episodes/episode_model.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::episodes {
namespace {

// With (?m) the key may start any line of the content, not only one in the front matter. Only
// whole digits are captured, so "duration: 12.5" reads as 12.
const RE2& DurationPattern() {
  static const RE2 re(R"((?m)^duration:\s*(\d+))");
  return re;
}
// Without (?m) the ^ is the start of the text, so a rule further down cannot open a match. The
// non-greedy body stops at the first closing "---".
const RE2& FrontMatterPattern() {
  static const RE2 re("(?s)^---\n.*?\n---\n?");
  return re;
}
const RE2& TitlePattern() {
  static const RE2 re(R"((?m)^title:\s*(.+)$)");
  return re;
}
const RE2& LevelOneHeadingPattern() {
  static const RE2 re(R"(^#\s+(.+)$)");
  return re;
}
const RE2& StoryboardHeadingPattern() {
  static const RE2 re(R"(^(#{1,6})\s+(.+)$)");
  return re;
}
// Levels one to three open a scene; a "####" line does not match and stays in the scene's text.
const RE2& SceneHeadingPattern() {
  static const RE2 re(R"(^(#{1,3})\s+(.+)$)");
  return re;
}
const RE2& VideoBlockPattern() {
  static const RE2 re("(?s)```video\n(.*?)```");
  return re;
}
const RE2& FencedBlockPattern() {
  static const RE2 re("(?s)```.*?```");
  return re;
}
// Captures the shortest text before the first ASCII or full-width end mark, and fails to match
// when there is none.
const RE2& BeforeSentenceEndPattern() {
  static const RE2 re("(?s)^(.*?)[.!?。！？]");
  return re;
}
const RE2& HorizontalRulePattern() {
  static const RE2 re("^-{3,}$");
  return re;
}

std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The chosen value comes back trimmed, and "" means that all of them were blank. Callers that put
// a literal last therefore get non-empty text.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = Trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

bool IsBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

std::vector<std::string> Lines(std::string_view text) { return strings::Split(text, "\n"); }

std::string RemoveFrontMatter(std::string content) {
  RE2::Replace(&content, FrontMatterPattern(), "");
  return content;
}

// 0 stands for no duration line. The callers take the maximum of this and the length of their
// clips, so 0 has no effect there.
double ReadEpisodeDuration(std::string_view content) {
  std::string digits;
  if (!RE2::PartialMatch(content, DurationPattern(), &digits)) return 0;
  return std::strtod(digits.c_str(), nullptr);
}

// A non-blank "title:" line wins over the first level one heading, wherever the two stand. The
// readings use the result only when document.title is blank.
std::string ReadEpisodeTitle(std::string_view content) {
  std::string title;
  if (RE2::PartialMatch(content, TitlePattern(), &title)) {
    title = Trimmed(title);
    if (!title.empty()) return title;
  }
  for (const std::string& line : Lines(content)) {
    std::string heading;
    if (RE2::PartialMatch(line, LevelOneHeadingPattern(), &heading)) return Trimmed(heading);
  }
  return "";
}

// The "draft" status matters to the merge: CarriesMedia takes any other status as a sign that a
// clip has something worth carrying over.
TimelineClipRecord Clip(std::string id, std::string title, double start, double end,
                        std::string content, std::string source) {
  TimelineClipRecord clip;
  clip.id = std::move(id);
  clip.title = std::move(title);
  clip.start = start;
  clip.end = end;
  clip.content = std::move(content);
  clip.status = "draft";
  clip.source = std::move(source);
  return clip;
}

TimelineTrackRecord Track(std::string id, std::string type, std::string label) {
  return TimelineTrackRecord{std::move(id), std::move(type), std::move(label), {}};
}

// The opening clip covers the first 5 seconds and the export clip the last 6, both cut to fit a
// short episode. A duration of 45 gives 0 to 5 and 39 to 45; a duration of 4 gives 0 to 4 for
// both.
TimelineTrackRecord CreateEpisodeAssetTrack(double duration) {
  TimelineTrackRecord track = Track("track-assets", "asset", "素材");
  track.clips.push_back(Clip("asset-opening", "开场画面", 0, duration > 5 ? 5 : duration,
                             "剧集开场视觉锚点。", "计划素材"));
  track.clips.push_back(
      Clip("asset-export", "导出标记", duration - 6 > 0 ? duration - 6 : 0, duration,
           fmt::format("最终交接点位于 {}。", FormatEpisodeTimelineTime(duration)), "计划导出"));
  return track;
}

// The five tracks around the clips a reading built.
EpisodeRecord Episode(const documentrecords::WorkspaceDocument& document, std::string title,
                      double duration, std::vector<EpisodeSectionRecord> sections,
                      std::vector<TimelineClipRecord> video,
                      std::vector<TimelineClipRecord> voiceover,
                      std::vector<TimelineClipRecord> caption) {
  EpisodeRecord episode;
  // Derived from the document id alone, so building the same document again gives the same episode
  // id.
  episode.id = "episode-" + document.id;
  episode.title = std::move(title);
  episode.duration = duration;
  episode.aspect_ratio = "16:9";
  episode.sections = std::move(sections);
  // The track type is part of each key in MergeGeneratedMedia. Changing one of these type strings
  // would cut clips off from the media saved under the old one.
  episode.tracks.push_back(Track("track-video", "video", "视频"));
  episode.tracks.back().clips = std::move(video);
  episode.tracks.push_back(Track("track-voiceover", "voiceover", "旁白"));
  episode.tracks.back().clips = std::move(voiceover);
  episode.tracks.push_back(Track("track-caption", "caption", "字幕"));
  episode.tracks.back().clips = std::move(caption);
  episode.tracks.push_back(Track("track-music", "music", "音乐"));
  // This id, like those of the asset clips, does not depend on the content, so the merge finds the
  // saved clip by id after the document text changes.
  episode.tracks.back().clips.push_back(
      Clip("music-bed", "剧集铺底音乐", 0, duration, "与整集对齐的背景音乐铺底。", "计划混音"));
  episode.tracks.push_back(CreateEpisodeAssetTrack(duration));
  return episode;
}

// --- Timeline reading -------------------------------------------------------------------

struct EpisodeTimelineSegment {
  // Position and title, such as "0-opening-shot". The section and clips of the segment put their
  // own prefix before it, which keeps their ids distinct.
  std::string id;
  std::string title;
  // Both times are in seconds from the start of the episode.
  double start = 0;
  double end = 0;
  std::string visual;
  std::string audio;
};

// Parts of the content split at every line that begins with "# " (the "# " removed).
std::vector<std::string_view> TimelineParts(std::string_view content) {
  // The first part is whatever stands before the first heading and may be empty. "intro\n# A\nx"
  // gives "intro\n" and "A\nx"; a "## " line does not split, since its second character is not a
  // space.
  std::vector<std::string_view> parts;
  size_t part_start = 0;
  // The bound includes content.size() because a final newline moves line there; substr at exactly
  // the size is valid and gives an empty view.
  for (size_t line = 0; line <= content.size();) {
    if (content.substr(line).substr(0, 2) == "# ") {
      parts.push_back(content.substr(part_start, line - part_start));
      // Skips the two marker characters so that the part starts with the heading text, which
      // FirstEpisodeLine then takes as the title.
      part_start = line + 2;
    }
    size_t nl = content.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  parts.push_back(content.substr(part_start));
  return parts;
}

// Splits at the first colon only, so "visual: frame in 16:9" keeps "frame in 16:9" as its value.
// Lines with no colon or a blank key are skipped, and a repeated key keeps its last value. Keys
// are case-sensitive.
std::map<std::string, std::string> ParseEpisodeTimelineFields(std::string_view block) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(block)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trimmed(std::string_view(line).substr(0, colon));
    if (key.empty()) continue;
    fields[key] = Trimmed(std::string_view(line).substr(colon + 1));
  }
  return fields;
}

// The whole value has to be a number: "12.5" gives 12.5, while "12s" leaves text behind and gives
// the fallback.
double ParseEpisodeFloatField(const std::map<std::string, std::string>& fields,
                              const std::string& key, double fallback) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return fallback;
  const char* begin = it->second.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
  // would reject a good value.
  errno = 0;
  double value = std::strtod(begin, &end);
  // Not finite values cannot be written back as JSON, so they count as not parsing.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return fallback;
  return value;
}

std::string FirstEpisodeLine(std::string_view part) {
  std::string line = Trimmed(part.substr(0, part.find('\n')));
  return line.empty() ? "未命名" : line;
}

// A missing key and an empty value look the same to the caller.
std::string Field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

std::vector<EpisodeTimelineSegment> ReadEpisodeTimelineSegments(std::string_view content) {
  std::vector<EpisodeTimelineSegment> segments;
  for (std::string_view part : TimelineParts(content)) {
    std::string block;
    // A part without a video block yields no segment, and a part with several is read from its
    // first block only.
    if (!RE2::PartialMatch(part, VideoBlockPattern(), &block)) continue;
    EpisodeTimelineSegment segment;
    segment.title = FirstEpisodeLine(part);
    std::map<std::string, std::string> fields = ParseEpisodeTimelineFields(block);
    segment.start = ParseEpisodeFloatField(fields, "start", 0);
    // Without a usable end the segment has zero length and sits at its start.
    segment.end = ParseEpisodeFloatField(fields, "end", segment.start);
    // The number counts segments kept so far, not parts, and keeps equal titles apart. The title
    // is only lowercased and joined at whitespace, so a second segment "Opening Shot" becomes
    // "1-opening-shot".
    segment.id = std::to_string(segments.size()) + "-" +
                 strings::JoinStrings(strings::Fields(strings::ToLower(segment.title)), "-");
    segment.visual = Field(fields, "visual");
    segment.audio = Field(fields, "audio");
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Uses the first sentence of the audio without its end mark: "Hello there. Next." gives "Hello
// there". Audio that is blank, or that starts with an end mark, falls back to the segment title.
std::string CaptionFromTimelineSegment(const EpisodeTimelineSegment& segment) {
  std::string audio = Trimmed(segment.audio);
  if (audio.empty()) return segment.title;
  std::string before;
  if (RE2::PartialMatch(audio, BeforeSentenceEndPattern(), &before)) audio = before;
  audio = Trimmed(audio);
  return audio.empty() ? segment.title : audio;
}

EpisodeRecord CreateEpisodeFromTimelineSegments(const documentrecords::WorkspaceDocument& document,
                                                const std::vector<EpisodeTimelineSegment>& segs) {
  // Starting at 1 keeps the episode from having zero length. The document's duration can lengthen
  // it but not shorten it: with a last end of 20, a duration of 30 gives 30 and a duration of 10
  // still gives 20.
  double computed = 1;
  for (const EpisodeTimelineSegment& s : segs) computed = std::max(computed, s.end);
  const double duration = std::max(computed, ReadEpisodeDuration(document.content));
  std::vector<EpisodeSectionRecord> sections;
  std::vector<TimelineClipRecord> video, voiceover, caption;
  for (const EpisodeTimelineSegment& s : segs) {
    sections.push_back({"section-" + s.id, s.title, s.start, s.end,
                        FirstNonEmpty({s.visual, s.audio, "来自 Markdown 源文档的场景块。"})});
    video.push_back(Clip("video-" + s.id, s.title, s.start, s.end,
                         FirstNonEmpty({s.visual, "来自 Markdown 源文档的视觉节拍。"}),
                         "Markdown 视频块"));
    // The prompt takes the visual field itself and stays empty without one, so the placeholder
    // shown as content does not become a prompt.
    video.back().prompt = s.visual;
    if (!IsBlank(s.audio)) {
      voiceover.push_back(Clip("voiceover-" + s.id, s.title + " 旁白", s.start, s.end, s.audio,
                               "Markdown 音频字段"));
    }
    // The caption lasts half the segment but at least 3 seconds, and is cut at the segment's end.
    // Lengths of 10, 4 and 2 seconds give captions of 5, 3 and 2.
    const double caption_end = std::min(s.start + std::max(3.0, (s.end - s.start) / 2), s.end);
    caption.push_back(Clip("caption-" + s.id, s.title, s.start, caption_end,
                           CaptionFromTimelineSegment(s), "Markdown 章节标题"));
  }
  return Episode(
      document, FirstNonEmpty({document.title, ReadEpisodeTitle(document.content), "未命名剧集"}),
      duration, std::move(sections), std::move(video), std::move(voiceover), std::move(caption));
}

// --- Storyboard reading -----------------------------------------------------------------

struct EpisodeStoryboardGroup {
  // Read from the marker that belongs to the heading. It ends up in source_section_id, which the
  // merge tries before ids and titles.
  std::string section_id;
  std::string title;
  std::string notes;
};

// A level two heading opens a group, and a level one heading closes the open group without
// starting another. Deeper headings go into the notes as plain lines, and text outside a group is
// dropped.
std::vector<EpisodeStoryboardGroup> ReadEpisodeStoryboardGroups(std::string_view content) {
  const std::vector<std::string> lines = Lines(RemoveFrontMatter(std::string(content)));
  std::vector<EpisodeStoryboardGroup> groups;
  bool open = false;
  // The open flag makes a repeated call harmless, and guards groups.back() while there is no group
  // yet.
  auto close = [&] {
    if (!open) return;
    groups.back().notes = Trimmed(groups.back().notes);
    open = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Marker lines are kept out of the notes but remain in lines, where the heading below them
    // looks up its id.
    if (!sections::IDFromLine(line).empty()) continue;
    std::string marks, text;
    if (RE2::PartialMatch(line, StoryboardHeadingPattern(), &marks, &text) && marks.size() <= 2) {
      close();
      if (marks.size() == 2) {
        groups.push_back({sections::IDBeforeHeadingLineWithIndex(lines, static_cast<int>(i)).first,
                          Trimmed(text), ""});
        open = true;
      }
      continue;
    }
    if (open) groups.back().notes += line + "\n";
  }
  close();
  return groups;
}

// The list mark has to go before the "#" characters, or a heading inside a list item would keep
// them: "- ## **Shot**" becomes "Shot".
std::string CleanEpisodeStoryboardLine(std::string_view line) {
  std::string_view t = strings::TrimSpace(line);
  t = strings::TrimPrefix(t, "- ");
  t = strings::TrimPrefix(t, "* ");
  t = strings::TrimLeft(t, "#");
  return Trimmed(strings::ReplaceAll(t, "**", ""));
}

bool IsEpisodeHorizontalRule(std::string_view line) {
  return RE2::FullMatch(line, HorizontalRulePattern());
}

// The role must start the line with a full-width parenthesis right after it: "旁白（女声）：你好" gives
// "你好". A full-width colon anywhere in the line is preferred to an ASCII one. On false, value is
// left untouched.
bool DialogueValueWithChineseRole(std::string_view line, std::string_view role,
                                  std::string* value) {
  if (!strings::HasPrefix(line, std::string(role) + "（")) return false;
  for (std::string_view colon : {"：", ":"}) {
    size_t at = line.find(colon);
    if (at != std::string_view::npos) {
      *value = Trimmed(line.substr(at + colon.size()));
      return true;
    }
  }
  return false;
}

// "voiceover", "caption" or "" for no field.
std::string ParseEpisodeDialogueField(std::string_view line, std::string* value) {
  for (std::string_view prefix : {"台词：", "台词:"}) {
    if (strings::HasPrefix(line, prefix)) {
      *value = Trimmed(line.substr(prefix.size()));
      return "voiceover";
    }
  }
  // Narration shares the voiceover result with the "台词" lines above, while "对白" becomes a caption.
  if (DialogueValueWithChineseRole(line, "旁白", value)) return "voiceover";
  if (DialogueValueWithChineseRole(line, "对白", value)) return "caption";
  return "";
}

struct StoryboardContent {
  std::string video;
  std::string voiceover;
  std::string caption;
};

// Each line that survives cleaning goes into the video text, dialogue included, so the prompt
// holds the group's full description. Voiceover and caption get extra copies of the dialogue
// values.
StoryboardContent ParseEpisodeStoryboardGroupContent(std::string_view notes) {
  std::vector<std::string> video, voiceover, caption;
  for (const std::string& raw : Lines(notes)) {
    std::string line = CleanEpisodeStoryboardLine(raw);
    if (line.empty() || IsEpisodeHorizontalRule(line) ||
        (strings::HasPrefix(line, "<!--") && strings::HasSuffix(line, "-->"))) {
      continue;
    }
    video.push_back(line);
    std::string value;
    std::string field = ParseEpisodeDialogueField(line, &value);
    // "无" means none: the line stays in the video text but adds no voiceover or caption.
    if (value.empty() || value == "无") continue;
    if (field == "voiceover") voiceover.push_back(value);
    if (field == "caption") caption.push_back(value);
  }
  auto join = [](const std::vector<std::string>& v) {
    return Trimmed(strings::JoinStrings(v, "\n"));
  };
  return {join(video), join(voiceover), join(caption)};
}

EpisodeRecord CreateEpisodeFromStoryboardSegments(
    const documentrecords::WorkspaceDocument& document,
    const std::vector<EpisodeStoryboardGroup>& gs) {
  // Each group gets a fixed 15 seconds. Four groups make 60; a document duration of 45 leaves that
  // at 60, and one of 90 extends the episode while the last group still ends at 60.
  const double computed = std::max(15.0 * static_cast<double>(gs.size()), 1.0);
  const double duration = std::max(computed, ReadEpisodeDuration(document.content));
  std::vector<EpisodeSectionRecord> sections;
  std::vector<TimelineClipRecord> video, voiceover, caption;
  for (size_t k = 0; k < gs.size(); ++k) {
    const EpisodeStoryboardGroup& g = gs[k];
    // The slug keeps only ASCII letters and digits, so titles written wholly in Chinese share the
    // slug "section" and the index alone separates them, as in "2-section".
    const std::string id = std::to_string(k) + "-" + SlugifyEpisodeValue(g.title);
    const double start = 15.0 * static_cast<double>(k);
    const double end = start + 15;
    StoryboardContent c = ParseEpisodeStoryboardGroupContent(g.notes);
    sections.push_back({"section-" + id, g.title, start, end,
                        FirstNonEmpty({c.video, c.voiceover, c.caption, "待填写的分镜组。"})});
    video.push_back(Clip("video-" + id, g.title, start, end,
                         FirstNonEmpty({c.video, "（占位：待填写）"}), "分镜组提示词"));
    video.back().prompt = c.video;
    // Ties the clip to its section rather than to its position and title, so saved media can
    // follow a group that was moved or renamed.
    video.back().source_section_id = g.section_id;
    if (!IsBlank(c.voiceover)) {
      voiceover.push_back(
          Clip("voiceover-" + id, g.title + " 旁白", start, end, c.voiceover, "分镜组台词"));
      voiceover.back().source_section_id = g.section_id;
    }
    if (!IsBlank(c.caption)) {
      caption.push_back(
          Clip("caption-" + id, g.title + " 字幕", start, end, c.caption, "分镜组对白"));
      caption.back().source_section_id = g.section_id;
    }
  }
  return Episode(
      document, FirstNonEmpty({document.title, ReadEpisodeTitle(document.content), "未命名分镜"}),
      duration, std::move(sections), std::move(video), std::move(voiceover), std::move(caption));
}

// --- Headings reading -------------------------------------------------------------------

struct EpisodeMarkdownSection {
  std::string title;
  std::string content;
};

// Fenced blocks go first, while the body is still one string, because they span lines. A "- " is
// removed only at the very start of a line, so indented items keep theirs.
std::string NormalizeEpisodeMarkdownSection(std::string body) {
  RE2::GlobalReplace(&body, FencedBlockPattern(), "");
  std::vector<std::string> lines = Lines(body);
  for (std::string& line : lines) line = std::string(strings::TrimPrefix(line, "- "));
  return Trimmed(strings::JoinStrings(lines, "\n"));
}

std::vector<EpisodeMarkdownSection> ReadEpisodeMarkdownSections(std::string_view content) {
  std::vector<EpisodeMarkdownSection> scenes;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    scenes.back().content = NormalizeEpisodeMarkdownSection(std::move(scenes.back().content));
    // Drops a heading whose text and body both come out empty, so it takes up no time slot.
    if (scenes.back().title.empty() && scenes.back().content.empty()) scenes.pop_back();
    open = false;
  };
  for (const std::string& line : Lines(RemoveFrontMatter(std::string(content)))) {
    std::string marks, text;
    if (RE2::PartialMatch(line, SceneHeadingPattern(), &marks, &text)) {
      close();
      scenes.push_back({Trimmed(text), ""});
      open = true;
      continue;
    }
    if (open) scenes.back().content += line + "\n";
  }
  close();
  return scenes;
}

EpisodeRecord CreateEpisodeFromMarkdownHeadings(
    const documentrecords::WorkspaceDocument& document) {
  std::vector<EpisodeMarkdownSection> scenes = ReadEpisodeMarkdownSections(document.content);
  // Content without a usable heading becomes one scene. This also guarantees at least one video
  // clip, which video.back() after the loop relies on.
  if (scenes.empty()) {
    scenes.push_back({FirstNonEmpty({document.title, "未命名"}),
                      FirstNonEmpty({document.content, "剧集草稿备注。"})});
  }
  std::vector<EpisodeSectionRecord> sections;
  std::vector<TimelineClipRecord> video, voiceover, caption;
  for (size_t k = 0; k < scenes.size(); ++k) {
    const std::string& t = scenes[k].title;
    const std::string& b = scenes[k].content;
    // Scenes follow each other in slots of 12 seconds, so the third one runs from 24 to 36.
    const double start = 12.0 * static_cast<double>(k);
    const double end = start + 12;
    video.push_back(Clip("video-" + std::to_string(k) + "-" + SlugifyEpisodeValue(t), t, start, end,
                         FirstNonEmpty({b, "来自 Markdown 备注的草稿场景。"}), "Markdown 标题"));
    video.back().prompt = b;
    // Uses the clip id as a whole, so a first scene "Intro" gets "section-video-0-intro".
    sections.push_back({"section-" + video.back().id, t, start, end, video.back().content});
  }
  const double computed = std::trunc(video.back().end);
  for (const TimelineClipRecord& v : video) {
    // Cuts the prefix that the loop above put on the id: "video-0-intro" gives "0-intro", from
    // which the voiceover and caption ids are built. Changing that prefix means changing it here
    // too.
    const std::string suffix = v.id.substr(std::string_view("video-").size());
    voiceover.push_back(
        Clip("voiceover-" + suffix, v.title + " 旁白", v.start, v.end, v.content, "Markdown 段落"));
    caption.push_back(Clip("caption-" + suffix, v.title, v.start, std::min(v.start + 6, v.end),
                           v.title, "Markdown 标题"));
  }
  const double duration = std::max(computed, ReadEpisodeDuration(document.content));
  return Episode(
      document, FirstNonEmpty({document.title, ReadEpisodeTitle(document.content), "未命名剧集"}),
      duration, std::move(sections), std::move(video), std::move(voiceover), std::move(caption));
}

// --- Merge ------------------------------------------------------------------------------

bool CarriesMedia(const TimelineClipRecord& clip) {
  // An empty status also counts as not being a draft; the merge then still copies only fields that
  // hold something.
  return !clip.video_url.empty() || !clip.poster_url.empty() || !clip.thumbnail_url.empty() ||
         clip.status != "draft";
}

}  // namespace

// The first reading that finds something wins. Video blocks decide regardless of category, level
// two headings count as groups only in a storyboard, and the headings reading comes last because
// it yields an episode even for empty content.
EpisodeRecord FromDocument(const documentrecords::WorkspaceDocument& document) {
  std::vector<EpisodeTimelineSegment> segments = ReadEpisodeTimelineSegments(document.content);
  if (!segments.empty()) return CreateEpisodeFromTimelineSegments(document, segments);
  if (strings::ToLower(strings::TrimSpace(document.category)) == "storyboard") {
    std::vector<EpisodeStoryboardGroup> groups = ReadEpisodeStoryboardGroups(document.content);
    if (!groups.empty()) return CreateEpisodeFromStoryboardSegments(document, groups);
  }
  return CreateEpisodeFromMarkdownHeadings(document);
}

// Each built clip looks for one stored clip on a track of the same type, first by section id, then
// by clip id, then by title. Timing, text and the list of clips stay as built, so a stored clip
// without a counterpart is dropped.
EpisodeRecord MergeGeneratedMedia(EpisodeRecord built, const EpisodeRecord& stored) {
  // The pointers refer to clips inside stored, which must not change while they are in use.
  std::map<std::string, const TimelineClipRecord*> by_section, by_id, by_title;
  std::map<std::string, int> section_count, stored_title_count, built_title_count;
  for (const TimelineTrackRecord& track : stored.tracks) {
    for (const TimelineClipRecord& clip : track.clips) {
      const std::string sid = Trimmed(clip.source_section_id);
      if (!sid.empty()) {
        // A repeated key overwrites the earlier clip, so the counts beside the maps are needed to
        // tell a unique match from an ambiguous one.
        by_section[track.type + ":" + sid] = &clip;
        ++section_count[track.type + ":" + sid];
      }
      by_id[track.type + ":" + clip.id] = &clip;
      by_title[track.type + ":" + clip.title] = &clip;
      ++stored_title_count[track.type + ":" + clip.title];
    }
  }
  for (const TimelineTrackRecord& track : built.tracks) {
    for (const TimelineClipRecord& clip : track.clips)
      ++built_title_count[track.type + ":" + clip.title];
  }
  auto count = [](const std::map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  for (TimelineTrackRecord& track : built.tracks) {
    for (TimelineClipRecord& clip : track.clips) {
      const std::string sid = Trimmed(clip.source_section_id);
      const std::string title_key = track.type + ":" + clip.title;
      const TimelineClipRecord* match = nullptr;
      if (!sid.empty() && count(section_count, track.type + ":" + sid) == 1) {
        match = by_section[track.type + ":" + sid];
      }
      if (match == nullptr) {
        auto it = by_id.find(track.type + ":" + clip.id);
        // Ids contain the position, so after a reorder "video-0-section" may name another group. A
        // built clip with a section id therefore accepts an id match only if the stored clip has
        // no section id and the built title is unique on its track type.
        if (it != by_id.end() && (sid.empty() || (IsBlank(it->second->source_section_id) &&
                                                  count(built_title_count, title_key) == 1))) {
          match = it->second;
        }
      }
      // A title decides only if it occurs once on each side for that track type; two scenes called
      // "Intro" would otherwise get each other's media.
      if (match == nullptr && count(stored_title_count, title_key) == 1 &&
          count(built_title_count, title_key) == 1) {
        const TimelineClipRecord* candidate = by_title[title_key];
        // When both clips have section ids, the section lookup has already failed to pair them, so
        // an equal title is not enough.
        if (sid.empty() || IsBlank(candidate->source_section_id)) match = candidate;
      }
      if (match == nullptr || !CarriesMedia(*match)) continue;
      // Copied field by field, and only when filled: a stored clip with just a poster leaves the
      // built clip's other URLs as they are.
      if (!match->poster_url.empty()) clip.poster_url = match->poster_url;
      if (!match->thumbnail_url.empty()) clip.thumbnail_url = match->thumbnail_url;
      if (!match->video_url.empty()) clip.video_url = match->video_url;
      if (!match->status.empty()) clip.status = match->status;
    }
  }
  return built;
}

// Runs of other characters become one dash between kept ones, so "Scene 1: Intro!" gives
// "scene-1-intro". Text with no ASCII letter or digit gives "section", so callers add an index for
// uniqueness.
std::string SlugifyEpisodeValue(std::string_view text) {
  std::string slug;
  bool pending_dash = false;
  for (char c : strings::ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when another kept character follows, which rules out leading and
      // trailing dashes.
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  return slug.empty() ? "section" : slug;
}

// Fractions are cut, not rounded, so 75.9 gives "01:15". There is no hours part: 3600 gives
// "60:00".
std::string FormatEpisodeTimelineTime(double seconds) {
  const auto s = static_cast<int64_t>(std::trunc(seconds));
  return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

}  // namespace pluvo::service::documents::episodes
