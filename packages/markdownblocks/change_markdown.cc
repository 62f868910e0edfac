/*
 * Checks replacement Markdown for a section and puts back the section markers it lost. Ids and
 * heading keys are first gathered from the old text; the new text is then checked in three passes,
 * over headings, top-level nodes and raw lines, and the first problem refuses the whole input.
 * Only after that are unmarked headings matched to old ids and the text written out with their
 * marker lines added.
 */
#include "packages/markdownblocks/change_markdown.h"

#include <re2/re2.h>

#include <map>
#include <set>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/block_patterns.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

Error Refuse(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }

// Level and text together, as in "2:Setup", so a heading moved to another level no longer matches
// its old self.
std::string HeadingKey(const MarkdownHeading& heading) {
  return Sprintf("%d:%s", heading.level, heading.text);
}

// The marker id of the nearest non-blank line above line, and that line; -1 without one.
std::pair<std::string, int> MarkerAbove(const std::vector<std::string_view>& lines, int line) {
  for (int j = line - 1; j >= 0; --j) {
    std::string_view text = lines[static_cast<size_t>(j)];
    // Blank lines are skipped, but the first line with text decides: if it is no marker, the
    // search ends.
    if (strings::TrimSpace(text).empty()) continue;
    std::string id;
    if (RE2::FullMatch(text, EngineMarkerPattern(), &id)) return {id, j};
    break;
  }
  return {"", -1};
}

bool ClosesFence(std::string_view line, std::string_view run) {
  std::string_view trimmed = strings::TrimSpace(line);
  // The closing run may be longer than the opening one but must use the same character and nothing
  // else. run must not be empty, since run[0] is read.
  return trimmed.size() >= run.size() &&
         trimmed.find_first_not_of(run[0]) == std::string_view::npos;
}

}  // namespace

std::string SectionMarkerLine(std::string_view section_id) {
  return "<!-- section-id: " + std::string(section_id) + " -->";
}

Result<PreparedChangeMarkdown> PrepareChangeMarkdown(std::string_view text,
                                                     std::string_view old_text, int level) {
  // Lines, tree and headings below all come from this one string, so their line indexes agree; the
  // views in lines also need it to stay unchanged.
  const std::string normalized(strings::Trim(strings::ReplaceAll(text, "\r\n", "\n"), "\n"));

  std::map<std::string, std::vector<std::string>> old_ids_by_key;
  std::set<std::string> old_ids;
  {
    const std::vector<std::string_view> old_lines = SplitLines(old_text);
    for (const MarkdownHeading& heading : ParseHeadings(old_text)) {
      auto [id, marker] = MarkerAbove(old_lines, heading.start_line);
      if (id.empty()) continue;
      old_ids_by_key[HeadingKey(heading)].push_back(id);
      old_ids.insert(id);
    }
  }

  const std::vector<std::string_view> lines = SplitLines(normalized);
  const MarkdownTree tree = ParseMarkdown(normalized);
  const std::vector<MarkdownHeading> headings = HeadingOutline(tree, lines);
  std::map<std::string, int> new_key_count;
  std::set<std::string> used;
  std::set<int> marker_lines;
  std::vector<bool> marked(headings.size(), false);
  for (size_t i = 0; i < headings.size(); ++i) {
    const MarkdownHeading& heading = headings[i];
    // With level 2, an H2 in the text is refused and an H3 passes; level 0 turns the check off.
    if (level > 0 && heading.level <= level) {
      return Refuse(
          Sprintf("章节正文中的 H%d 标题越过了目标 H%d 章节；兄弟章节请分别提交 changes 项",
                  heading.level, level));
    }
    // Counted before the marker check, so marked headings also make a key ambiguous.
    ++new_key_count[HeadingKey(heading)];
    auto [id, marker] = MarkerAbove(lines, heading.start_line);
    if (id.empty()) continue;
    if (old_ids.count(id) == 0 || !used.insert(id).second) {
      return Refuse(Sprintf("section-id %q 不属于本次替换范围或重复出现", ClipForMessage(id)));
    }
    marker_lines.insert(marker);
    marked[i] = true;
  }

  PreparedChangeMarkdown out;
  for (int index : tree.Children(tree.root())) {
    const MarkdownNode& node = tree.node(index);
    if (node.type == NodeType::kHTMLBlock) {
      std::string id;
      // The one HTML block let through is a marker with an old id; whether it stands above a
      // heading is settled by the line pass.
      if (!RE2::FullMatch(strings::TrimSpace(node.literal), EngineMarkerPattern(), &id) ||
          old_ids.count(id) == 0) {
        return Refuse("HTML 和未知扩展区块只读，不能作为替换内容");
      }
      continue;
    }
    ++out.blocks;
  }

  std::string fence;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!fence.empty()) {
      if (ClosesFence(line, fence)) fence.clear();
      continue;
    }
    // The captured run stays in fence until a closing line clears it, so marker text inside a code
    // block is not checked.
    if (RE2::PartialMatch(line, OpeningFencePattern(), &fence)) continue;
    // Catches what the tree pass lets by, such as an old marker with no heading below it or the
    // words inside a paragraph.
    if (strings::Contains(line, "section-id:") && marker_lines.count(static_cast<int>(i)) == 0) {
      return Refuse("section-id 必须是本次范围内已有标题的独立标记；新标题无需传标记");
    }
  }
  if (!fence.empty()) return Refuse("Markdown 代码围栏未闭合");

  // A rewritten heading gets its old id back only when nothing else could claim it.
  std::vector<std::pair<int, std::string>> reattached;
  for (size_t i = 0; i < headings.size(); ++i) {
    if (marked[i]) continue;
    const std::string key = HeadingKey(headings[i]);
    auto old = old_ids_by_key.find(key);
    // Two old headings "2:Setup", or two new ones, leave it open which owns the id, so neither
    // gets one.
    if (old == old_ids_by_key.end() || old->second.size() != 1 || new_key_count[key] != 1) {
      continue;
    }
    const std::string& id = old->second.front();
    // The id may already sit on a marked heading that was renamed; this one then stays without a
    // marker.
    if (!used.insert(id).second) continue;
    reattached.emplace_back(headings[i].start_line, id);
  }

  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // One cursor is enough because reattached follows the order of the headings, which has to be
    // line order.
    if (next < reattached.size() && reattached[next].first == static_cast<int>(i)) {
      out.markdown += SectionMarkerLine(reattached[next].second);
      out.markdown += '\n';
      ++next;
    }
    out.markdown.append(lines[i]);
    if (i + 1 < lines.size()) out.markdown += '\n';
  }
  return out;
}

}  // namespace pluvo::markdownblocks
