/*
 * Finds the byte range of a marked section and splices a proposal's version of it into the current
 * text. Merging trims the id, locates the section in both texts and joins the current prefix, the
 * proposed section and the current suffix, so an error in either lookup yields no text at all.
 * Locating first walks the lines, ignoring markers inside code fences, then ties the one matching
 * marker to a heading from ParseHeadings. Both steps index the same lines, so the line splitting
 * here must agree with the parser's line numbers.
 */
#include "services/server/internal/service/agentapp/documentedit/section_merge.h"

#include <re2/re2.h>

#include <vector>

#include "packages/base/strings.h"
#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::service::agentapp::documentedit {

namespace {

struct MarkdownLine {
  size_t start = 0;
  std::string_view text;  // without its line feed and one trailing carriage return
};

struct FenceState {
  bool open = false;
  char ch = 0;
  size_t length = 0;
};

// Built on the first call and kept for the life of the process. The initialization of a
// function-local static is thread-safe, so concurrent callers need no lock.
const RE2& SectionMarkerPattern() {
  static const RE2* pattern = new RE2(R"(^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$)");
  return *pattern;
}

// Offsets refer to the original text, carriage returns included: "a\r\nb" gives starts 0 and 3
// with texts "a" and "b". A final line feed adds no empty line, and empty text gives no lines.
std::vector<MarkdownLine> MarkdownLines(std::string_view text) {
  std::vector<MarkdownLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({.start = start, .text = line});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The marker's id, or "" when the line is not a marker line.
std::string MarkerID(std::string_view line) {
  std::string id;
  if (!RE2::FullMatch(line, SectionMarkerPattern(), &id)) return "";
  return strings::TrimSpaceCopy(id);
}

// Drops at most three spaces. A fourth stays in front, so such a line cannot open or close a
// fence.
std::string_view SkipIndent(std::string_view line) {
  size_t n = 0;
  while (n < 3 && n < line.size() && line[n] == ' ') ++n;
  return line.substr(n);
}

size_t RunLength(std::string_view s, char ch) {
  size_t n = 0;
  while (n < s.size() && s[n] == ch) ++n;
  return n;
}

// Writes state only when it returns true, recording the character and run length that the closing
// line is measured against.
bool OpensFence(std::string_view line, FenceState* state) {
  std::string_view rest = SkipIndent(line);
  if (rest.size() < 3 || (rest[0] != '`' && rest[0] != '~')) return false;
  const size_t run = RunLength(rest, rest[0]);
  if (run < 3) return false;
  *state = {.open = true, .ch = rest[0], .length = run};
  return true;
}

// Needs at least as many of the same character as the opener: after "~~~~" a line "~~~" stays
// inside the fence. Call it only with an open state, as a length of 0 would match any line.
bool ClosesFence(std::string_view line, const FenceState& state) {
  return RunLength(SkipIndent(line), state.ch) >= state.length;
}

bool Blank(std::string_view line) { return strings::TrimSpace(line).empty(); }

}  // namespace

Result<std::pair<size_t, size_t>> LocateAgentDocumentTargetSection(std::string_view markdown,
                                                                   std::string_view section_id) {
  const std::vector<MarkdownLine> lines = MarkdownLines(markdown);
  std::vector<bool> outside(lines.size(), false);
  std::vector<std::string> markers(lines.size());
  FenceState fence;
  int count = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    outside[i] = !fence.open;
    if (fence.open) {
      if (ClosesFence(lines[i].text, fence)) fence = {};
      continue;
    }
    if (OpensFence(lines[i].text, &fence)) continue;
    markers[i] = MarkerID(lines[i].text);
    if (!markers[i].empty() && markers[i] == section_id) ++count;
  }
  // Checked before the count, because an unclosed fence hides the markers after it and would
  // otherwise be reported as a missing section.
  if (fence.open) return Error("Markdown 代码围栏未闭合");
  if (count == 0) return Errorf("section-id %q 不存在", section_id);
  if (count > 1) return Errorf("section-id %q 重复出现", section_id);

  const auto is_marker = [&](size_t i) { return outside[i] && !markers[i].empty(); };
  std::vector<markdownblocks::MarkdownHeading> bound;
  for (const markdownblocks::MarkdownHeading& h : markdownblocks::ParseHeadings(markdown)) {
    // Heading lines count from 0, so a heading on the first line gives -1 here. The signed type
    // lets the loop and the check below stop there.
    int above = h.start_line - 1;
    while (above >= 0 && Blank(lines[static_cast<size_t>(above)].text)) --above;
    if (above < 0) continue;
    const size_t a = static_cast<size_t>(above);
    if (is_marker(a) && markers[a] == section_id) bound.push_back(h);
  }
  if (bound.empty()) return Errorf("section-id %q 未关联正文标题", section_id);
  if (bound.size() > 1) return Errorf("section-id %q 关联了多个正文标题", section_id);

  const markdownblocks::MarkdownHeading& h = bound.front();
  // The range begins at the heading, not at the marker, which is why a merge keeps the current
  // text's own marker line.
  const size_t start = lines[static_cast<size_t>(h.start_line)].start;
  size_t end_line = static_cast<size_t>(h.end_line);
  if (end_line < lines.size()) {
    // The marker of the heading that follows belongs to that heading, not to this section.
    size_t last = end_line;
    while (last > 0 && Blank(lines[last - 1].text)) --last;
    if (last > 0 && last - 1 > static_cast<size_t>(h.start_line) && is_marker(last - 1)) {
      end_line = last - 1;
    }
  }
  const size_t end = end_line < lines.size() ? lines[end_line].start : markdown.size();
  return std::pair<size_t, size_t>{start, end};
}

Result<std::string> MergeAgentDocumentTargetSection(std::string_view current,
                                                    std::string_view proposed,
                                                    std::string_view section_id) {
  // Locating compares ids exactly, so " a " has to become "a" before either lookup.
  const std::string id = strings::TrimSpaceCopy(section_id);
  if (id.empty()) return Error("目标 sectionId 为空");
  Result<std::pair<size_t, size_t>> here = LocateAgentDocumentTargetSection(current, id);
  if (!here.ok()) return Errorf("当前文档中的目标 section 无法安全定位：%w", here.error());
  Result<std::pair<size_t, size_t>> there = LocateAgentDocumentTargetSection(proposed, id);
  if (!there.ok()) return Errorf("Agent 更新方案中的目标 section 无法安全定位：%w", there.error());
  std::string merged(current.substr(0, here->first));
  merged.append(proposed.substr(there->first, there->second - there->first));
  merged.append(current.substr(here->second));
  return merged;
}

}  // namespace pluvo::service::agentapp::documentedit
