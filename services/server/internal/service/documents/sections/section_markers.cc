/*
 * Reads and writes the one-line comment that carries a section's id, and holds the small text
 * rules for ids, headings, hashes and line splitting. A line goes to RawIDFromLine, which turns
 * away indented lines and plain text before MatchMarker cuts the id out; the readers built on it
 * then keep canonical ids and drop the rest. IDBeforeHeadingIn uses those readers to walk up from
 * a heading to its marker. Nothing is kept between calls but the patterns, compiled once on first
 * use.
 */
#include "services/server/internal/service/documents/sections/section_markers.h"

#include <optional>

#include "packages/base/strings.h"
#include "packages/markdownblocks/digests.h"

namespace pluvo::service::documents::sections {
namespace {

const RE2& Compile(const char* pattern) {
  // Shared by every thread until the process ends.
  return *new RE2(pattern);
}

// The white space of the patterns' \s.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Whether rest is `\s*-->\s*` and nothing more.
bool IsMarkerEnd(std::string_view rest) {
  rest = SkipSpace(rest);
  if (!strings::HasPrefix(rest, "-->")) return false;
  return SkipSpace(rest.substr(3)).empty();
}

// The id of a line matching ^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$ as
// the pattern's greedy group takes it, or nullopt. Marker lines are read on every line of
// every write, where matching by hand costs a small part of running the pattern.
std::optional<std::string_view> MatchMarker(std::string_view line) {
  // A fourth space stays in place, so the "<!--" test below fails on it, just as {0,3} does in the
  // pattern.
  for (int i = 0; i < 3 && !line.empty() && line.front() == ' '; ++i) line.remove_prefix(1);
  if (!strings::HasPrefix(line, "<!--")) return std::nullopt;
  line = SkipSpace(line.substr(4));
  if (!strings::HasPrefix(line, "section-id:")) return std::nullopt;
  line = SkipSpace(line.substr(11));
  // In "section_a-->" the run takes the 11 characters "section_a--" and leaves ">". Giving back
  // one leaves "->", giving back two leaves "-->", so the id is "section_a". With "-->" alone the
  // run is 2 and back stops at 1, so an id is at least one character long.
  size_t run = 0;
  while (run < line.size() && IsIDChar(line[run])) ++run;
  // The group gives back at most the "--" of a closing "-->" it ran into.
  for (size_t back = 0; back <= 2 && back < run; ++back) {
    if (back > 0 && line[run - back] != '-') break;
    if (IsMarkerEnd(line.substr(run - back))) return line.substr(0, run - back);
  }
  return std::nullopt;
}

const RE2& LegacyIDPattern() {
  // A local static is set up once even when several threads make the first call together.
  static const RE2& re = Compile("^section-[A-Za-z0-9]+$");
  return re;
}

}  // namespace

const RE2& CanonicalIDPattern() {
  static const RE2& re = Compile("^section_[A-Za-z0-9_-]+$");
  return re;
}

const RE2& LevelTwoHeadingWithMarksPattern() {
  // Group 2 is lazy, so the closing \s* takes the trailing white space: "## Plan  " gives "Plan".
  // "### Plan" does not match, since white space must follow the second "#".
  static const RE2& re = Compile(R"(^(##)\s+(.+?)\s*$)");
  return re;
}

const RE2& AnyHeadingPattern() {
  static const RE2& re = Compile(R"(^(#{1,6})\s+(.+?)\s*$)");
  return re;
}

bool IsCanonicalID(std::string_view id) {
  // 8 is the length of "section_". The bare prefix is refused, as the "+" of the pattern refuses
  // it.
  if (!strings::HasPrefix(id, "section_") || id.size() == 8) return false;
  for (char c : id.substr(8)) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

// The id goes in as given; it reads back through RawIDFromLine when it is one or more letters,
// digits, "_" or "-".
std::string FormatSectionMarker(std::string_view id) {
  return "<!-- section-id: " + std::string(id) + " -->";
}

std::string RawIDFromLine(std::string_view line) {
  if (strings::HasPrefix(line, "    ") || strings::HasPrefix(line, "\t")) return "";
  // Most lines are text: a marker opens with at most three spaces and "<!--", which is
  // checked before the pattern runs.
  std::string_view opening = line;
  for (int i = 0; i < 3 && !opening.empty() && opening.front() == ' '; ++i) {
    opening.remove_prefix(1);
  }
  if (!strings::HasPrefix(opening, "<!--")) return "";
  std::optional<std::string_view> id = MatchMarker(line);
  return id ? std::string(*id) : std::string();
}

std::string CanonicalIDFromLine(std::string_view line) {
  std::string id = RawIDFromLine(line);
  return IsCanonicalID(id) ? id : "";
}

// A raw id holds no white space, so the trim in NormalizeID changes nothing and the result equals
// CanonicalIDFromLine's.
std::string IDFromLine(std::string_view line) { return NormalizeID(RawIDFromLine(line)); }

std::string NormalizeID(std::string_view id) {
  std::string trimmed = strings::TrimSpaceCopy(id);
  return IsCanonicalID(trimmed) ? trimmed : "";
}

bool IsLegacyID(std::string_view id) { return RE2::FullMatch(id, LegacyIDPattern()); }

std::string NormalizeMentionID(std::string_view id) {
  std::string trimmed = strings::TrimSpaceCopy(id);
  return IsCanonicalID(trimmed) || IsLegacyID(trimmed) ? trimmed : "";
}

namespace {

template <typename Line>
std::pair<std::string, int> IDBeforeHeadingIn(const std::vector<Line>& lines, int heading_index) {
  // A heading_index past the end is allowed: indexes outside lines are skipped. The first
  // non-blank line settles the answer, so a legacy marker there gives "" with its index.
  for (int i = heading_index - 1; i >= 0; --i) {
    if (static_cast<size_t>(i) >= lines.size()) continue;
    const std::string_view line = lines[static_cast<size_t>(i)];
    if (IsBlankLine(line)) continue;
    return {IDFromLine(line), i};
  }
  return {"", -1};
}

}  // namespace

std::pair<std::string, int> IDBeforeHeadingLineWithIndex(const std::vector<std::string>& lines,
                                                         int heading_index) {
  return IDBeforeHeadingIn(lines, heading_index);
}

std::pair<std::string, int> IDBeforeHeadingLineWithIndex(const std::vector<std::string_view>& lines,
                                                         int heading_index) {
  return IDBeforeHeadingIn(lines, heading_index);
}

std::string NormalizeHeading(std::string_view text) {
  return strings::JoinStrings(strings::Fields(text), " ");
}

std::string NormalizeAnchorHeading(std::string_view text) { return NormalizeHeading(text); }

std::string ContentHash(std::string_view text) { return markdownblocks::Sha1Hex(text); }

std::vector<std::string> SplitContentLines(std::string_view content) {
  return strings::Split(content, "\n");
}

std::vector<std::string_view> SplitContentLineViews(std::string_view content) {
  std::vector<std::string_view> out;
  // Text with n newlines gives n + 1 views: "" gives one empty view, "a\n" gives "a" and "".
  for (size_t start = 0;;) {
    const size_t newline = content.find('\n', start);
    if (newline == std::string_view::npos) {
      out.push_back(content.substr(start));
      return out;
    }
    out.push_back(content.substr(start, newline - start));
    start = newline + 1;
  }
}

// TrimSpace also takes Unicode spaces such as U+00A0, unlike IsSpace, which knows five ASCII ones.
bool IsBlankLine(std::string_view line) { return strings::TrimSpace(line).empty(); }

}  // namespace pluvo::service::documents::sections
