/*
 * Finds where sections end, in two ways that share one marker rule. Headings takes the parsed
 * outline and pulls each end up to the marker of the next heading, while EndLine scans raw lines
 * from a known heading and tracks fences itself. Both use line indexes from 0 and exclusive ends.
 */
#include "services/server/internal/service/documents/sections/section_headings.h"

#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {

namespace {

template <typename Line>
int MarkerBoundaryIn(const std::vector<Line>& lines, int start, int end) {
  for (int i = end - 1; i > start; --i) {
    const std::string_view line = lines[static_cast<size_t>(i)];
    if (IsBlankLine(line)) continue;
    return RawIDFromLine(line).empty() ? end : i;
  }
  return end;
}

}  // namespace

int MarkerBoundary(const std::vector<std::string>& lines, int start, int end) {
  return MarkerBoundaryIn(lines, start, end);
}

int MarkerBoundary(const std::vector<std::string_view>& lines, int start, int end) {
  return MarkerBoundaryIn(lines, start, end);
}

std::vector<markdownblocks::MarkdownHeading> Headings(std::string_view content) {
  return Headings(content, markdownblocks::ParseHeadings(content));
}

std::vector<markdownblocks::MarkdownHeading> Headings(
    std::string_view content, std::vector<markdownblocks::MarkdownHeading> headings) {
  const std::vector<std::string_view> lines = SplitContentLineViews(content);
  const int n = static_cast<int>(lines.size());
  for (markdownblocks::MarkdownHeading& heading : headings) {
    // An end equal to n means the section runs to the end of the document. No heading follows to
    // own a marker there, so a trailing one stays in the section.
    if (heading.end_line < n) {
      heading.end_line = MarkerBoundary(lines, heading.start_line, heading.end_line);
    }
    if (heading.direct_end_line < n) {
      heading.direct_end_line = MarkerBoundary(lines, heading.start_line, heading.direct_end_line);
    }
  }
  return headings;
}

int EndLine(const std::vector<std::string>& lines, int heading_index, int level) {
  FenceState fence;
  const int n = static_cast<int>(lines.size());
  for (int i = heading_index + 1; i < n; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    // Lines inside a fence only feed the state, and the closing line is consumed here too, so none
    // of them can end the section.
    if (fence.open) {
      fence.Update(line);
      continue;
    }
    std::string marks;
    // The number of captured marks is the heading's level: for level 2, "### a" stays inside and
    // "# B" ends the section.
    if (RE2::FullMatch(line, AnyHeadingPattern(), &marks) &&
        static_cast<int>(marks.size()) <= level) {
      return MarkerBoundary(lines, heading_index, i);
    }
    fence.Update(line);
  }
  return n;
}

}  // namespace pluvo::service::documents::sections
