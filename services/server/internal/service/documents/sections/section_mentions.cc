/*
 * Adds or removes one mention link in one section of a Markdown document and returns the new text.
 * UpdateMention splits the text into lines, locates the section and works out the reference's key,
 * then hands the line range to one of three editors: a storyboard gets its resource line rebuilt,
 * other documents get the link appended or taken out. Links are compared by key, made from the
 * document and block ids, so a link with another title is still found. Ranges run from the heading
 * up to, but not including, end.
 */
#include "services/server/internal/service/documents/sections/section_mentions.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_location.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

constexpr std::string_view kMentionPrefix = "mention://";
// ReferenceLinePattern must accept a line that starts with this text; otherwise the next added
// link would start a second reference line.
constexpr std::string_view kReferenceLinePrefix = "引用资源： ";
constexpr std::string_view kResourceLinePrefix = "本组资源：";
constexpr std::string_view kNoResources = "无";
constexpr std::string_view kListSeparator = "；";
constexpr std::string_view kStoryboardError =
    "本组资源包含无法安全整理的内容，请将资源写成“名称：@引用”，并将其他说明放到正文";

const RE2& CompileMentionPattern(const char* pattern) {
  // Shared by every thread until the process ends.
  return *new RE2(pattern);
}

const RE2& MentionPattern() {
  static const RE2& re =
      CompileMentionPattern(R"re(@\[((?:\\.|[^\]\\])*)\]\((?:<([^>]+)>|([^\s)]+))\))re");
  return re;
}

const RE2& ReferenceLinePattern() {
  static const RE2& re =
      CompileMentionPattern(R"re(^(\s*(?:[-*]\s*)?(?:\*\*)?引用资源(?:\*\*)?\s*[:：]\s*)(.*)$)re");
  return re;
}

// Takes both labels, so a reference line in a storyboard is folded into its resource line. The one
// group is the value, as the line's opening is written anew.
const RE2& ResourceLinePattern() {
  static const RE2& re = CompileMentionPattern(
      R"re(^\s*(?:[-*]\s+)?(?:\*\*)?(?:本组资源|引用资源)(?:\*\*)?\s*[:：](?:\*\*)?\s*(.*)$)re");
  return re;
}

// The address group that took no part in the match comes back with null data; it becomes a plain
// empty view here.
std::string_view View(const re2::StringPiece& piece) {
  return piece.data() == nullptr ? std::string_view()
                                 : std::string_view(piece.data(), piece.size());
}

// One mention link of a line: where it stands and its three groups.
struct MentionLink {
  // Offsets count bytes from the start of the line and the views point into it, so the line must
  // outlive the link unchanged.
  size_t begin = 0;
  size_t end = 0;
  std::string_view label;
  std::string_view bracketed;
  std::string_view bare;

  std::string_view Text(std::string_view line) const { return line.substr(begin, end - begin); }
  std::string Key() const { return WorkspaceSectionMentionReferenceKeyFromHref(bracketed, bare); }
};

std::vector<MentionLink> FindMentionLinks(std::string_view line) {
  std::vector<MentionLink> links;
  re2::StringPiece groups[4];
  size_t pos = 0;
  // Matching from pos within the whole line, not on a cut piece, keeps offsets relative to the
  // line. A match is at least "@[](", one character and ")", so pos grows each time and the loop
  // ends.
  while (pos <= line.size() &&
         MentionPattern().Match(line, pos, line.size(), RE2::UNANCHORED, groups, 4)) {
    MentionLink link;
    link.begin = static_cast<size_t>(groups[0].data() - line.data());
    link.end = link.begin + groups[0].size();
    link.label = View(groups[1]);
    link.bracketed = View(groups[2]);
    link.bare = View(groups[3]);
    links.push_back(link);
    pos = link.end;
  }
  return links;
}

bool RuneIn(char32_t rune, std::u32string_view set) {
  return set.find(rune) != std::u32string_view::npos;
}

// Removes leading and/or trailing runes of the set.
std::string_view TrimRunes(std::string_view text, std::u32string_view set, bool left, bool right) {
  if (left) {
    while (!text.empty()) {
      char32_t rune = 0;
      const size_t n = utf8::DecodeRune(text, &rune);
      if (n == 0 || !RuneIn(rune, set)) break;
      text.remove_prefix(n);
    }
  }
  if (right) {
    while (!text.empty()) {
      // Step back to the start of the last rune.
      size_t start = text.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      char32_t rune = 0;
      const size_t n = utf8::DecodeRune(text.substr(start), &rune);
      // For "。" (E3 80 82) start steps back two bytes to E3 and the decode takes 3, which reaches
      // the end. A decode that falls short of the end means malformed bytes, and trimming stops
      // rather than cut at the wrong place.
      if (n == 0 || start + n != text.size() || !RuneIn(rune, set)) break;
      text.remove_suffix(n);
    }
  }
  return text;
}

// A label with its backslash escapes undone.
std::string UnescapeLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (size_t i = 0; i < label.size(); ++i) {
    // The whole rune after a backslash is copied, so "a\]b" gives "a]b" and "\\\\" gives two
    // backslashes. A lone backslash at the end is kept.
    if (label[i] == '\\' && i + 1 < label.size()) {
      ++i;
      char32_t rune = 0;
      const size_t n = utf8::DecodeRune(label.substr(i), &rune);
      const size_t take = n == 0 ? 1 : n;
      out.append(label.substr(i, take));
      i += take - 1;
      continue;
    }
    out.push_back(label[i]);
  }
  return out;
}

bool IsReferenceLine(std::string_view line, std::string* prefix, std::string* value) {
  return RE2::FullMatch(line, ReferenceLinePattern(), prefix, value);
}

// The line without the links of key, with the separators and spaces left around them
// tidied up.
std::string RemoveWorkspaceMentionByKey(std::string_view line, std::string_view key) {
  std::string out;
  size_t last = 0;
  for (const MentionLink& link : FindMentionLinks(line)) {
    // Because last stays put, a link with another key is copied along with the text around it.
    if (link.Key() != key) continue;
    out.append(line.substr(last, link.begin - last));
    last = link.end;
  }
  out.append(line.substr(last));
  // Taking B out of "A；B；C" leaves "；；", which runs cuts to one; taking A out leaves a separator
  // after the colon, and taking C out leaves one at the end. runs must go first, since after_colon
  // removes a single separator.
  static const RE2& runs = CompileMentionPattern(R"re(\s*([；;、,，])\s*([；;、,，]\s*)+)re");
  static const RE2& after_colon = CompileMentionPattern(R"re(([:：])\s*[；;、,，]\s*)re");
  static const RE2& trailing = CompileMentionPattern(R"re(\s*[；;、,，]\s*$)re");
  static const RE2& spaces = CompileMentionPattern(R"re(\s{2,})re");
  RE2::GlobalReplace(&out, runs, "\\1");
  RE2::GlobalReplace(&out, after_colon, "\\1 ");
  RE2::GlobalReplace(&out, trailing, "");
  RE2::GlobalReplace(&out, spaces, " ");
  out.resize(strings::TrimRight(out, " \t").size());
  return out;
}

// Adds the link on the section's reference line, or as a new reference line under the
// heading; false when the section already points at the reference.
bool AppendWorkspaceSectionMentionLine(std::vector<std::string>& lines, int heading, int end,
                                       std::string_view key, const std::string& link) {
  // The heading is searched too, so a link there also counts as present.
  for (int i = heading; i < end; ++i) {
    for (const MentionLink& found : FindMentionLinks(lines[static_cast<size_t>(i)])) {
      if (found.Key() == key) return false;
    }
  }
  for (int i = heading + 1; i < end; ++i) {
    std::string prefix;
    std::string value;
    if (!IsReferenceLine(lines[static_cast<size_t>(i)], &prefix, &value)) continue;
    const std::string_view trimmed = strings::TrimSpace(value);
    lines[static_cast<size_t>(i)] =
        trimmed.empty() ? prefix + link
                        : prefix + std::string(trimmed) + std::string(kListSeparator) + link;
    return true;
  }
  // With no reference line, the new one goes above the first text, after a blank line: "## A",
  // "text" becomes "## A", "", the reference line, "text". A section of blank lines gets it at
  // end.
  int at = end;
  for (int i = heading + 1; i < end; ++i) {
    if (!IsBlankLine(lines[static_cast<size_t>(i)])) {
      at = i;
      break;
    }
  }
  lines.insert(lines.begin() + at, {"", std::string(kReferenceLinePrefix) + link});
  return true;
}

bool RemoveWorkspaceSectionMentionLine(std::vector<std::string>& lines, int heading, int end,
                                       std::string_view key) {
  bool changed = false;
  std::vector<std::string> out(lines.begin(), lines.begin() + heading);
  for (int i = heading; i < end; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    std::string cleaned = RemoveWorkspaceMentionByKey(line, key);
    if (cleaned != line) {
      changed = true;
      std::string prefix;
      std::string value;
      // A reference line that cleaning leaves without a value is dropped whole: "引用资源： @[A](…)" is
      // cut to "引用资源：" and goes. One that cleaning does not touch stays, even when empty.
      if (IsReferenceLine(cleaned, &prefix, &value) && strings::TrimSpace(value).empty()) {
        continue;
      }
    }
    out.push_back(std::move(cleaned));
  }
  out.insert(out.end(), lines.begin() + end, lines.end());
  lines = std::move(out);
  return changed;
}

// mention is the link as written, so the rebuilt line repeats it exactly. An entry whose name
// equals its label was given no name of its own.
struct StoryboardResourceEntry {
  std::string name;
  std::string mention;
  std::string key;
  std::string label;  // the link's raw label, escapes kept
};

// The entries of a resource line's value; nullopt when the value holds anything but
// "name：@link" entries and separators.
std::optional<std::vector<StoryboardResourceEntry>> ParseStoryboardResourceEntries(
    std::string_view value) {
  static constexpr std::u32string_view kLeading = U"；;、,， \t";
  static constexpr std::u32string_view kTrailing = U"；;、,，。 \t";
  std::vector<StoryboardResourceEntry> entries;
  const std::string_view trimmed = strings::TrimSpace(value);
  if (trimmed.empty() || trimmed == kNoResources) return entries;
  const std::vector<MentionLink> links = FindMentionLinks(trimmed);
  if (links.empty()) return std::nullopt;
  size_t last = 0;
  for (const MentionLink& link : links) {
    // In "主角：@[A](…)；@[B](…)" the first prefix is "主角：", which gives the name "主角". The second is
    // "；", trimmed to nothing, so that entry takes its label "B". Other text before a link must
    // end in a colon, or the whole value is refused.
    std::string_view prefix = trimmed.substr(last, link.begin - last);
    prefix = strings::TrimSpace(TrimRunes(prefix, kLeading, true, false));
    prefix = strings::TrimPrefix(prefix, "- ");
    prefix = strings::TrimPrefix(prefix, "* ");
    StoryboardResourceEntry entry;
    if (prefix.empty()) {
      entry.name = std::string(link.label);
    } else {
      if (!strings::HasSuffix(prefix, "：") && !strings::HasSuffix(prefix, ":")) {
        return std::nullopt;
      }
      prefix = strings::TrimSuffix(prefix, "：");
      prefix = strings::TrimSuffix(prefix, ":");
      entry.name = strings::TrimSpaceCopy(prefix);
      if (entry.name.empty()) return std::nullopt;
    }
    entry.mention = std::string(link.Text(trimmed));
    entry.key = link.Key();
    if (entry.key.empty())
      entry.key = "link:" + std::string(link.bracketed) + std::string(link.bare);
    entry.label = std::string(link.label);
    entries.push_back(std::move(entry));
    last = link.end;
  }
  // Words after the last link would be lost when the line is rebuilt, so they refuse the value;
  // separators and a full stop may go.
  if (!TrimRunes(trimmed.substr(last), kTrailing, true, true).empty()) return std::nullopt;
  return entries;
}

void MergeStoryboardResourceNames(StoryboardResourceEntry& existing,
                                  const StoryboardResourceEntry& later) {
  // A given name wins over a bare label, and two different ones are joined: "主角" and "英雄" give "主角
  // / 英雄". A second "英雄" then adds nothing.
  if (later.name == later.label) return;
  if (existing.name == existing.label) {
    existing.name = later.name;
    return;
  }
  for (const std::string& part : strings::Split(existing.name, " / ")) {
    if (part == later.name) return;
  }
  existing.name += " / " + later.name;
}

int StoryboardResourceRank(
    const StoryboardResourceEntry& entry,
    const documentrecords::WorkspaceSectionMentionReference& reference,
    const std::map<std::string, std::string, std::less<>>& categories_by_document_id) {
  std::string_view document = entry.key;
  // A mention key is the document id, a NUL and the block id; the categories are looked up by the
  // part before the NUL.
  if (!strings::HasPrefix(entry.key, "link:")) {
    document = document.substr(0, document.find('\0'));
  }
  std::string category;
  if (auto it = categories_by_document_id.find(document); it != categories_by_document_id.end()) {
    category = it->second;
  }
  // The caller's reference fills in when the map has no category for its document, such as one
  // just being added.
  if (category.empty() && document == reference.document_id) category = reference.category;
  category = strings::ToLower(strings::TrimSpace(category));
  if (category == "character") return 0;
  if (category == "scene") return 1;
  if (category == "prop") return 2;
  return 3;
}

// The line with each link of key replaced by its plain label, unless the text before it
// already ends with that label; nullopt when the line has no such link.
std::optional<std::string> StoryboardMentionDisplayText(std::string_view line,
                                                        std::string_view key) {
  std::string out;
  size_t last = 0;
  bool rewritten = false;
  for (const MentionLink& link : FindMentionLinks(line)) {
    if (link.Key() != key) continue;
    out.append(line.substr(last, link.begin - last));
    const std::string label = UnescapeLabel(link.label);
    // "看@[小明](…)" becomes "看小明", while "小明@[小明](…)" becomes "小明" and not "小明小明".
    if (!strings::HasSuffix(strings::TrimSpace(out), label)) out += label;
    last = link.end;
    rewritten = true;
  }
  if (!rewritten) return std::nullopt;
  out.append(line.substr(last));
  return out;
}

// Sorts the section's lines into resource entries and body text, merges the entries by key, and
// writes one resource line under the heading with the body after it. Links of the key in the body
// become plain text whether it is selected or not, so the link ends up in the resource line or
// nowhere outside code fences. lines itself is not changed, so an error leaves no half-made edit.
Result<std::vector<std::string>> UpdateStoryboardMention(
    const std::vector<std::string>& lines, int heading, int end, std::string_view key,
    const documentrecords::WorkspaceSectionMentionReference& reference, bool selected,
    const std::map<std::string, std::string, std::less<>>& categories_by_document_id) {
  std::vector<StoryboardResourceEntry> entries;
  std::vector<std::string> body;
  bool in_resources = false;
  bool changed = false;
  FenceState fence;
  for (int i = heading + 1; i < end; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    const bool was_open = fence.open;
    fence.Update(line);
    // The state before and after Update is tested so that the opening and the closing fence line
    // both stay in the body as code.
    if (was_open || fence.open) {
      body.push_back(line);
      in_resources = false;
      continue;
    }
    std::string value;
    if (RE2::FullMatch(line, ResourceLinePattern(), &value)) {
      std::optional<std::vector<StoryboardResourceEntry>> parsed =
          ParseStoryboardResourceEntries(value);
      // Text that cannot be read as entries stops the edit, as rebuilding the line would drop it.
      if (!parsed) return Error(std::string(kStoryboardError), ErrorKind::kInvalidInput);
      entries.insert(entries.end(), parsed->begin(), parsed->end());
      in_resources = true;
      continue;
    }
    if (in_resources && IsBlankLine(line)) {
      body.push_back(line);
      continue;
    }
    if (in_resources) {
      std::optional<std::vector<StoryboardResourceEntry>> parsed =
          ParseStoryboardResourceEntries(line);
      // Lines after a resource line are taken in while they hold entries, with blank lines allowed
      // between. A line of "无" or separators parses to no entries and stays as text.
      if (parsed && !parsed->empty()) {
        entries.insert(entries.end(), parsed->begin(), parsed->end());
        continue;
      }
    }
    std::optional<std::string> rewritten = StoryboardMentionDisplayText(line, key);
    if (rewritten) changed = true;
    body.push_back(rewritten ? std::move(*rewritten) : line);
    in_resources = false;
  }

  std::vector<StoryboardResourceEntry> merged;
  for (StoryboardResourceEntry& entry : entries) {
    if (entry.key == key) {
      changed = true;
      if (!selected) continue;
    }
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const StoryboardResourceEntry& e) { return e.key == entry.key; });
    // The first entry of a key keeps its place and its link; later ones add their names.
    if (same != merged.end()) {
      MergeStoryboardResourceNames(*same, entry);
    } else {
      merged.push_back(std::move(entry));
    }
  }
  // Removing a link that is not there returns the lines as they were, without tidying the resource
  // line.
  if (!selected && !changed) return lines;
  if (selected && std::none_of(merged.begin(), merged.end(),
                               [&](const StoryboardResourceEntry& e) { return e.key == key; })) {
    StoryboardResourceEntry added;
    // Names are kept in escaped form, like the raw labels they are compared with when the line is
    // parsed again.
    added.name = EscapeWorkspaceMentionLabel(strings::TrimSpace(reference.title));
    added.mention =
        WorkspaceSectionMentionMarkdown(reference.document_id, reference.block_id, reference.title);
    added.key = std::string(key);
    merged.push_back(std::move(added));
  }
  // The stable sort keeps entries of the same rank in the order they were written.
  std::stable_sort(merged.begin(), merged.end(),
                   [&](const StoryboardResourceEntry& a, const StoryboardResourceEntry& b) {
                     return StoryboardResourceRank(a, reference, categories_by_document_id) <
                            StoryboardResourceRank(b, reference, categories_by_document_id);
                   });
  std::string value;
  for (const StoryboardResourceEntry& entry : merged) {
    if (!value.empty()) value += kListSeparator;
    value += entry.name + "：" + entry.mention;
  }
  if (value.empty()) value = kNoResources;

  // The body still holds the blank lines that stood around the old resource line. Without skipping
  // them, each update would push the text down further, as new blank lines are written below.
  size_t first_text = 0;
  while (first_text < body.size() && IsBlankLine(body[first_text])) ++first_text;
  std::vector<std::string> out(lines.begin(), lines.begin() + heading + 1);
  out.emplace_back();
  out.push_back(std::string(kResourceLinePrefix) + value);
  out.emplace_back();
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(first_text), body.end());
  out.insert(out.end(), lines.begin() + end, lines.end());
  return out;
}

}  // namespace

std::string EscapeWorkspaceMentionLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    // An unescaped "]" would end the label early in MentionPattern; UnescapeLabel undoes this.
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string WorkspaceSectionMentionHref(std::string_view document_id, std::string_view block_id) {
  std::string href = std::string(kMentionPrefix) + EscapePathSegment(document_id);
  if (!block_id.empty()) href += "/" + EscapePathSegment(block_id);
  return href;
}

std::string WorkspaceSectionMentionMarkdown(std::string_view document_id, std::string_view block_id,
                                            std::string_view title) {
  return "@[" + EscapeWorkspaceMentionLabel(title) + "](" +
         WorkspaceSectionMentionHref(document_id, block_id) + ")";
}

std::string WorkspaceSectionMentionReferenceKey(std::string_view document_id,
                                                std::string_view block_id) {
  std::string key(strings::TrimSpace(document_id));
  // The NUL keeps the ids apart: "a" with "bc" and "ab" with "c" give different keys. A mention
  // without a block ends in the NUL and differs from one of a block in the same document.
  key.push_back('\0');
  key.append(strings::TrimSpace(block_id));
  return key;
}

std::string WorkspaceSectionMentionReferenceKeyFromHref(std::string_view bracketed_href,
                                                        std::string_view bare_href) {
  std::string_view href = strings::TrimSpace(bracketed_href);
  if (href.empty()) href = strings::TrimSpace(bare_href);
  if (!strings::HasPrefix(href, kMentionPrefix)) return "";
  href.remove_prefix(kMentionPrefix.size());
  href = href.substr(0, href.find('?'));
  const size_t slash = href.find('/');
  const std::string_view document = href.substr(0, slash);
  const std::string_view block =
      slash == std::string_view::npos ? std::string_view() : href.substr(slash + 1);
  return WorkspaceSectionMentionReferenceKey(PercentDecode(document).value_or(""),
                                             PercentDecode(block).value_or(""));
}

Result<MentionEdit> UpdateMention(
    std::string_view content, std::string_view document_id, std::string_view section_id,
    const documentrecords::WorkspaceSectionMentionReference& reference, bool selected,
    std::string_view document_category,
    const std::map<std::string, std::string, std::less<>>& categories_by_document_id) {
  std::vector<std::string> lines = SplitContentLines(content);
  const SectionLocation at = WorkspaceSectionLocationByID(lines, document_id, section_id);
  if (!at.found)
    return KindErrorf(ErrorKind::kInvalidInput, "文档 section 不存在：%s",
                      ClipForMessage(section_id));
  const int end = WorkspaceSectionEndLine(lines, at.heading_index, 2);
  const std::string key =
      WorkspaceSectionMentionReferenceKey(reference.document_id, reference.block_id);

  bool changed = false;
  if (strings::ToLower(strings::TrimSpace(document_category)) == "storyboard") {
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> edited,
                           UpdateStoryboardMention(lines, at.heading_index, end, key, reference,
                                                   selected, categories_by_document_id));
    // A selected storyboard link is rebuilt even when already present, so the text itself is
    // compared to tell whether anything changed.
    changed = strings::JoinStrings(edited, "\n") != content;
    lines = std::move(edited);
  } else if (selected) {
    changed = AppendWorkspaceSectionMentionLine(
        lines, at.heading_index, end, key,
        WorkspaceSectionMentionMarkdown(reference.document_id, reference.block_id,
                                        reference.title));
  } else {
    changed = RemoveWorkspaceSectionMentionLine(lines, at.heading_index, end, key);
  }
  if (!changed) return MentionEdit{std::string(content), false};
  // Runs after the unchanged return, so a call with no effect adds no anchor. heading_index, taken
  // before the edit, still holds because the editors leave the lines above the heading in place.
  lines = InsertWorkspaceSectionAnchor(std::move(lines), at.heading_index, at.migrated_id,
                                       at.legacy_marker_line);
  return MentionEdit{strings::JoinStrings(lines, "\n"), true};
}

}  // namespace pluvo::service::documents::sections
