// The heading outline of a Markdown text: every top-level heading with the extent of its
// section, by 0-based line indexes with exclusive ends.
//
//   for (const MarkdownHeading& h : ParseHeadings(content)) {
//     Section(h.text, h.start_line, h.end_line);   // lines [start_line, end_line)
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::markdownblocks {

class MarkdownTree;

struct MarkdownHeading {
  int level = 0;
  std::string text;
  int start_line = 0;
  int heading_end_line = 0;  // first line after the heading (after a setext underline)
  int end_line = 0;          // end of the section with its sub-sections
  int direct_end_line = 0;   // end of the text before the first heading of any level
  int parent_index = -1;     // the nearest earlier heading of a smaller level
  bool operator==(const MarkdownHeading&) const = default;
};

std::vector<MarkdownHeading> ParseHeadings(std::string_view content);
// The outline of a text already parsed; lines is the text split at "\n".
std::vector<MarkdownHeading> HeadingOutline(const MarkdownTree& tree,
                                            const std::vector<std::string_view>& lines);

// The text split at every "\n"; a trailing newline gives a last empty line.
std::vector<std::string_view> SplitLines(std::string_view content);

}  // namespace pluvo::markdownblocks
