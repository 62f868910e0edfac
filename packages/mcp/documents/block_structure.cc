/*
 * Turns Markdown into a tree of blocks with ids, hashes, line ranges and word counts.
 * ParseStructure parses the text, lets StructureBuilder walk the tree, then has Flatten index the
 * finished nodes by id. Siblings and Block call each other down the tree, carrying the heading
 * path and the ancestor ids from which NextBlockID derives each id. The index points into the
 * block tree itself, so the tree must be complete before it is indexed and must not be reshaped
 * afterwards.
 */
#include "packages/mcp/documents/block_structure.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/mcp/documents/digests.h"
#include "packages/mcp/documents/markdown_tree.h"

namespace pluvo::mcp::documents {
namespace {

// Serves one document: the id counters and the heading list build up over the walk, so a second
// walk with the same builder would give different ids. It keeps a reference to the tree, which
// must outlive it.
class StructureBuilder {
 public:
  explicit StructureBuilder(const MarkdownTree& tree)
      : tree_(tree), lines_(strings::Split(tree.source(), "\n")) {}

  // Works on its own copy of the heading path. A heading changes the path for the siblings after
  // it, while a heading inside a container such as a quote does not affect what follows the
  // container.
  std::vector<DocumentBlockNode> Siblings(const MarkdownNode& parent,
                                          const std::vector<std::string>& ancestors,
                                          const std::vector<std::string>& heading_path) {
    std::vector<DocumentBlockNode> out;
    std::vector<std::string> path = heading_path;
    for (int index : parent.children) {
      const MarkdownNode& child = tree_.node(index);
      if (!IsMarkdownBlock(child)) continue;
      std::optional<std::vector<std::string>> next_path;
      out.push_back(Block(child, ancestors, path, &next_path));
      if (next_path) path = std::move(*next_path);
    }
    return out;
  }

  // Moves the list out, so call it once, after the walk.
  std::vector<DocumentHeadingNode> TakeHeadings() { return std::move(headings_); }

 private:
  DocumentBlockNode Block(const MarkdownNode& node, const std::vector<std::string>& ancestors,
                          const std::vector<std::string>& heading_path,
                          std::optional<std::vector<std::string>>* next_path) {
    DocumentBlockNode out;
    out.kind = std::string(MarkdownBlockKind(node));
    // The id comes before the children are built, because they carry it in their ancestor list. A
    // heading's own id uses the path in force before it.
    out.id = NextBlockID(heading_path, ancestors, out.kind);
    out.markdown = std::string(strings::TrimRight(node.own_markdown, "\n"));
    out.text = strings::TrimSpaceCopy(NodeText(tree_, node));
    out.range = NodeLineRange(tree_, node);
    out.attrs = MarkdownBlockAttrs(node);
    if (node.type == NodeType::kHeading) {
      out.level = std::max(1, node.level);
      std::vector<std::string> path = heading_path;
      // A heading closes those of its own level and deeper: level 2 titled T under [A, B, C] cuts
      // the path to [A] and gives [A, T]. The size check keeps resize from padding a shorter path
      // with empty entries.
      if (path.size() >= static_cast<size_t>(out.level)) {
        path.resize(static_cast<size_t>(out.level - 1));
      }
      path.push_back(out.text);
      *next_path = std::move(path);
    }
    std::vector<std::string> child_ancestors = ancestors;
    child_ancestors.push_back(out.id);
    out.children = Siblings(node, child_ancestors, heading_path);
    // A start line of 0 means the node has no range of its own, so it spans from its first child
    // to its last.
    if (out.range.start_line == 0 && !out.children.empty()) {
      out.range = {out.children.front().range.start_line, out.children.back().range.end_line};
    }
    // Must follow the range fix above, whose lines it reads, and precede the hash, which is taken
    // from this text.
    if (out.markdown.empty() && !out.children.empty()) {
      out.markdown = MarkdownFromLines(out.range.start_line, out.range.end_line);
    }
    out.hash = DocumentBlockHash(out.markdown);
    if (node.type == NodeType::kHeading) {
      headings_.push_back({out.id, out.text, out.level, out.range, out.hash});
    }
    return out;
  }

  // Hashes position rather than content: the second block of kind k under heading Intro, with no
  // ancestors, hashes "Intro|k|2". Editing a block's text thus keeps its id, unless it is a
  // heading, whose text is in the path of later blocks. Adding a block of the same kind earlier
  // under the same path shifts the ids after it.
  std::string NextBlockID(const std::vector<std::string>& heading_path,
                          const std::vector<std::string>& ancestors, std::string_view kind) {
    std::string key;
    bool first = true;
    for (const auto* list : {&heading_path, &ancestors}) {
      for (const std::string& element : *list) {
        std::string_view part = strings::TrimSpace(element);
        if (part.empty()) continue;
        if (!first) key += '/';
        key.append(part);
        first = false;
      }
    }
    key += '|';
    key.append(kind);
    int n = ++counters_[key];
    return Sha1Hex(key + "|" + std::to_string(n)).substr(0, 10);
  }

  // Source lines start to end (1-based, inclusive) joined with "\n".
  std::string MarkdownFromLines(int start, int end) const {
    if (start <= 0 || end <= 0) return "";
    size_t count = lines_.size();
    size_t from = std::min(static_cast<size_t>(start - 1), count);
    if (end < start) end = start;
    size_t to = std::min(static_cast<size_t>(end), count);
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += '\n';
      out += lines_[i];
    }
    return out;
  }

  const MarkdownTree& tree_;
  std::vector<std::string> lines_;
  std::unordered_map<std::string, int> counters_;
  std::vector<DocumentHeadingNode> headings_;
};

// Stores addresses of nodes inside the caller's vectors, so those vectors must stay alive and
// unchanged while the index is used.
void Flatten(const std::vector<DocumentBlockNode>& nodes, MarkdownStructure& out) {
  for (const DocumentBlockNode& node : nodes) {
    ++out.block_count;
    out.word_count += EstimateWordCount(node.text);
    Flatten(node.children, out);
    // Children first, as they are built: a later node with the same id wins.
    out.nodes_by_id[node.id] = &node;
  }
}

}  // namespace

// Headings are taken after the walk that collects them, and Flatten runs once the blocks are in
// their final vector.
MarkdownStructure ParseStructure(std::string_view content) {
  MarkdownTree tree = ParseMarkdown(content);
  StructureBuilder builder(tree);
  MarkdownStructure out;
  out.blocks = builder.Siblings(tree.root(), {}, {});
  out.headings = builder.TakeHeadings();
  out.heading_count = static_cast<int>(out.headings.size());
  Flatten(out.blocks, out);
  out.line_starts = tree.line_index().starts();
  return out;
}

// Parses the whole content on each call. The node is returned by copy, children included, because
// the index points into a structure that ends with this function.
Result<DocumentBlockNode> FindDocumentBlockNode(std::string_view block_id,
                                                std::string_view content) {
  std::string id = strings::TrimSpaceCopy(block_id);
  MarkdownStructure structure = ParseStructure(content);
  auto it = structure.nodes_by_id.find(id);
  if (it == structure.nodes_by_id.end()) {
    return KindErrorf(ErrorKind::kNotFound, "blockId not found: %s", id);
  }
  return *it->second;
}

// Blank space around the block is trimmed first, so it does not change the hash; blank space
// inside does.
std::string DocumentBlockHash(std::string_view markdown) {
  return Sha1Hex(strings::TrimSpace(markdown)).substr(0, 12);
}

// Text with two or more space-separated fields counts its fields. A single field is counted by
// character, without punctuation and symbols, which suits scripts written without spaces: "你好，世界"
// gives 4.
int EstimateWordCount(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return 0;
  std::vector<std::string> fields = strings::Fields(trimmed);
  if (fields.size() >= 2) return static_cast<int>(fields.size());
  int count = 0;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    char32_t rune = 0xFFFD;
    size_t size = utf8::DecodeRune(rest, &rune);
    // A size of 0 is turned into a one-byte step so the loop always advances. U+FFFD is itself a
    // symbol, so such a byte adds nothing to the count.
    if (size == 0) {
      rune = 0xFFFD;
      size = 1;
    }
    rest.remove_prefix(size);
    if (strings::IsSpaceRune(rune)) continue;
    if ((U_GET_GC_MASK(static_cast<UChar32>(rune)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0) continue;
    ++count;
  }
  // Text made of punctuation alone, such as "...", still counts as one word.
  return count == 0 ? 1 : count;
}

}  // namespace pluvo::mcp::documents
