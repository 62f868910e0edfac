#include "services/server/internal/service/documents/sections/section_markers.h"

#include "packages/base/strings.h"
#include "packages/mcp/documents/digests.h"

namespace pluvo::service::documents::sections {
namespace {

const RE2& Compile(const char* pattern) {
  // Shared by every thread until the process ends.
  return *new RE2(pattern);
}

const RE2& MarkerPattern() {
  static const RE2& re = Compile(R"(^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$)");
  return re;
}

const RE2& LegacyIDPattern() {
  static const RE2& re = Compile("^section-[A-Za-z0-9]+$");
  return re;
}

}  // namespace

const RE2& CanonicalIDPattern() {
  static const RE2& re = Compile("^section_[A-Za-z0-9_-]+$");
  return re;
}

const RE2& LevelTwoHeadingWithMarksPattern() {
  static const RE2& re = Compile(R"(^(##)\s+(.+?)\s*$)");
  return re;
}

const RE2& AnyHeadingPattern() {
  static const RE2& re = Compile(R"(^(#{1,6})\s+(.+?)\s*$)");
  return re;
}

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
  std::string id;
  if (!RE2::FullMatch(line, MarkerPattern(), &id)) return "";
  return strings::TrimSpaceCopy(id);
}

std::string CanonicalIDFromLine(std::string_view line) {
  std::string id = RawIDFromLine(line);
  return RE2::FullMatch(id, CanonicalIDPattern()) ? id : "";
}

std::string IDFromLine(std::string_view line) { return NormalizeID(RawIDFromLine(line)); }

std::string NormalizeID(std::string_view id) {
  std::string trimmed = strings::TrimSpaceCopy(id);
  return RE2::FullMatch(trimmed, CanonicalIDPattern()) ? trimmed : "";
}

bool IsLegacyID(std::string_view id) { return RE2::FullMatch(id, LegacyIDPattern()); }

std::string NormalizeMentionID(std::string_view id) {
  std::string trimmed = strings::TrimSpaceCopy(id);
  return RE2::FullMatch(trimmed, CanonicalIDPattern()) || IsLegacyID(trimmed) ? trimmed : "";
}

std::pair<std::string, int> IDBeforeHeadingLineWithIndex(const std::vector<std::string>& lines,
                                                         int heading_index) {
  for (int i = heading_index - 1; i >= 0; --i) {
    if (static_cast<size_t>(i) >= lines.size()) continue;
    const std::string& line = lines[static_cast<size_t>(i)];
    if (IsBlankLine(line)) continue;
    return {IDFromLine(line), i};
  }
  return {"", -1};
}

std::string NormalizeHeading(std::string_view text) {
  return strings::JoinStrings(strings::Fields(text), " ");
}

std::string NormalizeAnchorHeading(std::string_view text) { return NormalizeHeading(text); }

std::string ContentHash(std::string_view text) { return mcp::documents::Sha1Hex(text); }

std::vector<std::string> SplitContentLines(std::string_view content) {
  return strings::Split(content, "\n");
}

bool IsBlankLine(std::string_view line) { return strings::TrimSpace(line).empty(); }

}  // namespace pluvo::service::documents::sections
