// Sections of a document by its headings: the top-level heading outline with section ends
// that stop before the marker of the heading that follows, and the fence-aware end of a
// section found by scanning heading lines.
//
//   std::vector<markdownblocks::MarkdownHeading> headings = Headings(content);
//   int end = EndLine(lines, headings[0].start_line, headings[0].level);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::service::documents::sections {

std::vector<markdownblocks::MarkdownHeading> Headings(std::string_view content);
// The same from the outline of content already read (markdownblocks::HeadingOutline).
std::vector<markdownblocks::MarkdownHeading> Headings(
    std::string_view content, std::vector<markdownblocks::MarkdownHeading> outline);

// The exclusive end of the section of the heading at heading_index: the next heading line
// outside fenced code whose level is not deeper than level, moved up to its marker.
int EndLine(const std::vector<std::string>& lines, int heading_index, int level);

// end moved up to the marker above it, when the first non-blank line above end (and below
// the heading at start) has a raw id.
int MarkerBoundary(const std::vector<std::string>& lines, int start, int end);
int MarkerBoundary(const std::vector<std::string_view>& lines, int start, int end);

}  // namespace pluvo::service::documents::sections
