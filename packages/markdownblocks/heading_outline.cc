/*
 * Turns a parsed Markdown text into a flat list of its top-level headings, each with the lines its
 * section covers. A first pass over the root's children fixes each heading's own lines and lets
 * its section run to the end of the text. A second pass shortens the sections where later headings
 * begin and links each heading to its parent.
 */
#include "packages/markdownblocks/heading_outline.h"

#include <re2/re2.h>

#include "packages/base/strings.h"
#include "packages/markdownblocks/block_patterns.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

// True for a run of one character, = or -, with blanks around it allowed: "---" passes, "=-=" and
// a blank line do not.
bool IsUnderline(std::string_view line) {
  std::string_view trimmed = strings::TrimSpace(line);
  if (trimmed.empty() || (trimmed[0] != '=' && trimmed[0] != '-')) return false;
  return trimmed.find_first_not_of(trimmed[0]) == std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (true) {
    size_t end = content.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(content.substr(begin));
      return lines;
    }
    // The lines are views into content, which must outlive them.
    lines.push_back(content.substr(begin, end - begin));
    begin = end + 1;
  }
}

std::vector<MarkdownHeading> HeadingOutline(const MarkdownTree& tree,
                                            const std::vector<std::string_view>& lines) {
  std::vector<MarkdownHeading> outline;
  const int count = static_cast<int>(lines.size());
  for (int index : tree.Children(tree.root())) {
    const MarkdownNode& node = tree.node(index);
    // A heading without text, such as "#", has no span and so no lines to report.
    if (node.type != NodeType::kHeading || node.span_count == 0) continue;
    DocumentLineRange range = NodeLineRange(tree, node);
    MarkdownHeading heading;
    // The range is 1-based and inclusive. The start loses one, while the end already equals the
    // 0-based exclusive end.
    heading.start_line = range.start_line - 1;
    heading.heading_end_line = range.end_line;
    // A setext heading's spans stop before its underline, so the next line is tested. The ATX
    // check keeps "# A" followed by "---" from taking the rule as an underline.
    if (range.end_line < count && heading.start_line >= 0 &&
        !RE2::PartialMatch(lines[static_cast<size_t>(heading.start_line)], ATXHeadingPattern()) &&
        IsUnderline(lines[static_cast<size_t>(range.end_line)])) {
      heading.heading_end_line = range.end_line + 1;
    }
    heading.text = strings::TrimSpaceCopy(NodeText(tree, node));
    heading.level = node.level;
    heading.end_line = heading.direct_end_line = count;
    outline.push_back(std::move(heading));
  }
  // Indexes of the headings whose sections are still open, with levels rising strictly. For levels
  // 1, 2, 1 the third heading closes both earlier ones and has no parent.
  std::vector<size_t> open;
  for (size_t i = 0; i < outline.size(); ++i) {
    MarkdownHeading& heading = outline[i];
    if (i > 0) outline[i - 1].direct_end_line = heading.start_line;
    while (!open.empty() && outline[open.back()].level >= heading.level) {
      outline[open.back()].end_line = heading.start_line;
      open.pop_back();
    }
    heading.parent_index = open.empty() ? -1 : static_cast<int>(open.back());
    open.push_back(i);
  }
  return outline;
}

std::vector<MarkdownHeading> ParseHeadings(std::string_view content) {
  MarkdownTree tree = ParseMarkdown(content);
  return HeadingOutline(tree, SplitLines(content));
}

}  // namespace pluvo::markdownblocks
