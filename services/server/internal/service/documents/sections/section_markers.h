// Section-id markers: the one-line comment above a heading that carries the section's
// permanent id, the canonical and legacy id forms, and the text rules sections share.
//
//   std::string line = FormatSectionMarker("section_0123456789abcdef");
//   IDFromLine(line);                        // "section_0123456789abcdef"
//   IDFromLine("    " + line);               // "": indented four spaces, no marker
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::service::documents::sections {

// "section_" followed by letters, digits, "_" or "-".
const RE2& CanonicalIDPattern();
// Whether id matches CanonicalIDPattern, without running it.
bool IsCanonicalID(std::string_view id);
// A level-two heading line; group 1 is "##", group 2 the text.
const RE2& LevelTwoHeadingWithMarksPattern();
// A heading line of any level; group 1 is the run of "#", group 2 the text.
const RE2& AnyHeadingPattern();

// "<!-- section-id: <id> -->"
std::string FormatSectionMarker(std::string_view id);

// The id of a marker line, canonical or legacy; "" for any other line and for a line
// indented by four spaces or a tab.
std::string RawIDFromLine(std::string_view line);
// The raw id when it is canonical, else "".
std::string CanonicalIDFromLine(std::string_view line);
std::string IDFromLine(std::string_view line);
// The trimmed id when canonical, else "".
std::string NormalizeID(std::string_view id);
// The trimmed id when canonical or legacy ("section-" and letters or digits), else "".
std::string NormalizeMentionID(std::string_view id);
bool IsLegacyID(std::string_view id);

// The canonical id of the nearest non-blank line above heading_index, with that line's
// index; ("", -1) when only blank lines are above. A non-marker line gives "" and its index.
std::pair<std::string, int> IDBeforeHeadingLineWithIndex(const std::vector<std::string>& lines,
                                                         int heading_index);
std::pair<std::string, int> IDBeforeHeadingLineWithIndex(const std::vector<std::string_view>& lines,
                                                         int heading_index);

// Trimmed, with runs of white space joined to one space.
std::string NormalizeHeading(std::string_view text);
std::string NormalizeAnchorHeading(std::string_view text);

// SHA-1 of the text as 40 lowercase hex digits.
std::string ContentHash(std::string_view text);

// The text split at every "\n"; a carriage return before it stays part of the line.
std::vector<std::string> SplitContentLines(std::string_view content);
// The same lines as views into content, which must outlive them: a large document's lines
// are read without a copy of each.
std::vector<std::string_view> SplitContentLineViews(std::string_view content);

bool IsBlankLine(std::string_view line);

}  // namespace pluvo::service::documents::sections
