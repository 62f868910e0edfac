/*
 * Finds a level-two heading by canonical or legacy id, finds where its section ends, and writes a
 * canonical marker for it. The lookup only reports what to write; the caller passes the returned
 * indexes to InsertWorkspaceSectionAnchor with the same, unchanged lines. Fences are not tracked
 * in any step, so heading lines inside code count.
 */
#include "services/server/internal/service/documents/sections/section_location.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "services/server/internal/service/documents/sections/legacy_block_id.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

// The nearest non-blank line above index, or -1.
int NonBlankAbove(const std::vector<std::string>& lines, int index) {
  for (int i = index - 1; i >= 0; --i) {
    if (!IsBlankLine(lines[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

// Only the nearest non-blank line counts, so a marker with text between it and the heading gives
// an empty id.
std::string CanonicalIDAbove(const std::vector<std::string>& lines, int index) {
  int above = NonBlankAbove(lines, index);
  return above < 0 ? "" : CanonicalIDFromLine(lines[static_cast<size_t>(above)]);
}

}  // namespace

SectionLocation WorkspaceSectionLocationByID(const std::vector<std::string>& lines,
                                             std::string_view document_id,
                                             std::string_view section_id) {
  std::vector<std::pair<int, std::string>> headings;  // line index, heading text
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string marks;
    std::string text;
    if (RE2::FullMatch(lines[i], LevelTwoHeadingWithMarksPattern(), &marks, &text)) {
      headings.emplace_back(static_cast<int>(i), std::move(text));
    }
  }
  // The canonical pass covers all headings first, so a marker that carries the id wins over a
  // heading whose computed legacy id would match.
  for (const auto& [index, text] : headings) {
    if (CanonicalIDAbove(lines, index) == section_id) {
      return {index, 2, "", -1, true};
    }
  }
  if (!IsLegacyID(section_id)) return {};
  std::map<std::string, int> seen;
  for (const auto& [index, raw_text] : headings) {
    std::string text = NormalizeAnchorHeading(raw_text);
    // Counted for each heading, marked or not, since the legacy id depends on the occurrence
    // number. "##   Intro   here" and a later "## Intro here" share a text and get 1 and 2.
    int ordinal = ++seen[text];
    if (LegacyBlockID(document_id, 2, ordinal, text) != section_id) continue;
    // The heading already has a canonical id, so it is reported as found with nothing to migrate.
    if (!CanonicalIDAbove(lines, index).empty()) return {index, 2, "", -1, true};
    // Ids are gathered from all lines, not just those above headings, so the new id cannot repeat
    // a canonical marker anywhere in the text.
    std::set<std::string> taken;
    for (const std::string& line : lines) {
      std::string id = CanonicalIDFromLine(line);
      if (!id.empty()) taken.insert(std::move(id));
    }
    // The match above proves the id starts with the eight characters "section-", so
    // "section-ojk6h9" becomes "section_ojk6h9".
    const std::string base = "section_" + std::string(section_id.substr(8));
    std::string migrated = base;
    // With the base and base_2 both taken, the result is base_3.
    for (int suffix = 2; taken.count(migrated) != 0; ++suffix) {
      migrated = fmt::format("{}_{}", base, suffix);
    }
    int above = NonBlankAbove(lines, index);
    // The line above is replaced only if it carries the very id asked for. Any other line stays,
    // and -1 asks for an insertion.
    int legacy_marker =
        above >= 0 && RawIDFromLine(lines[static_cast<size_t>(above)]) == section_id ? above : -1;
    return {index, 2, migrated, legacy_marker, true};
  }
  return {};
}

int WorkspaceSectionEndLine(const std::vector<std::string>& lines, int heading_index, int level) {
  const int n = static_cast<int>(lines.size());
  for (int i = heading_index + 1; i < n; ++i) {
    std::string marks;
    if (!RE2::FullMatch(lines[static_cast<size_t>(i)], AnyHeadingPattern(), &marks) ||
        static_cast<int>(marks.size()) > level) {
      continue;
    }
    int above = NonBlankAbove(lines, i);
    // The bound keeps the end below the section's own heading, so the range is never empty.
    if (above > heading_index && !RawIDFromLine(lines[static_cast<size_t>(above)]).empty()) {
      return above;
    }
    return i;
  }
  return n;
}

std::vector<std::string> InsertWorkspaceSectionAnchor(std::vector<std::string> lines,
                                                      int heading_index,
                                                      std::string_view migrated_id,
                                                      int legacy_marker_line) {
  if (migrated_id.empty()) return lines;
  std::string marker = FormatSectionMarker(migrated_id);
  if (legacy_marker_line < 0) {
    // An index equal to the size is allowed and appends the marker.
    if (heading_index < 0 || static_cast<size_t>(heading_index) > lines.size()) return lines;
    // Inserting moves the heading and all later lines down by one, so indexes found earlier no
    // longer fit. Replacing a legacy marker keeps them valid.
    lines.insert(lines.begin() + heading_index, std::move(marker));
  } else if (static_cast<size_t>(legacy_marker_line) < lines.size()) {
    lines[static_cast<size_t>(legacy_marker_line)] = std::move(marker);
  }
  return lines;
}

}  // namespace pluvo::service::documents::sections
