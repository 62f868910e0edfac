/*
 * Turns Markdown into a tree of block nodes and answers lookups, hashes and word estimates on it.
 * ParseStructure parses the text and hands the root to a builder whose Siblings and Block call
 * each other down the tree; Siblings carries the heading path and the counters from one block to
 * the next, and Block fills one node. Headings collect in the builder during that walk, so they
 * are taken only after it. The totals come from a second walk over the finished nodes.
 */
#include "packages/markdownblocks/block_structure.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/markdownblocks/digests.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

void TrimInPlace(std::string& text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.size() == text.size()) return;
  // The view points into text, so offset and length are taken before erase moves the bytes: "  ab
  // " gives 2 and 2, then "ab ", then "ab".
  size_t offset = static_cast<size_t>(trimmed.data() - text.data());
  size_t length = trimmed.size();
  text.erase(0, offset);
  text.resize(length);
}

// NodeType values index the 32 slots of Counters::by_kind. Only kOther is checked, so it has to
// stay the highest value for this to cover the other types.
static_assert(static_cast<size_t>(NodeType::kOther) < 32);

class StructureBuilder {
 public:
  explicit StructureBuilder(const MarkdownTree& tree)
      : tree_(tree), lines_(SplitLines(tree.source())) {}

  // ancestors: the ids of the enclosing blocks joined with "/".
  std::vector<DocumentBlockNode> Siblings(const MarkdownNode& parent, const std::string& ancestors,
                                          const std::vector<std::string>& heading_path) {
    std::vector<DocumentBlockNode> out;
    out.reserve(static_cast<size_t>(parent.child_count));
    const std::vector<std::string>* path = &heading_path;
    std::vector<std::string> changed_path;
    // A place key holds the parent's id (or, at the top, no id at all), so it recurs only
    // among these siblings: the counters live here, not in a table of the whole parse.
    Counters initial{KeyPrefix(*path, ancestors), {}};
    Counters* counters = &initial;
    // Holds the counters of later heading paths. References to elements of an unordered_map
    // survive rehashing, so the counters pointer stays valid as entries are added.
    std::unordered_map<std::string, Counters> later;
    for (int index : tree_.Children(parent)) {
      const MarkdownNode& child = tree_.node(index);
      if (!IsMarkdownBlock(child)) continue;
      std::optional<std::vector<std::string>> next_path;
      // A heading is numbered under the path before it; next_path, set for headings only, applies
      // from the next sibling on.
      out.push_back(Block(child, ancestors, *path, *counters, &next_path));
      if (next_path) {
        // path may already point at changed_path; overwriting it is fine because Block built
        // next_path from its own copy.
        changed_path = std::move(*next_path);
        path = &changed_path;
        std::string prefix = KeyPrefix(*path, ancestors);
        // The first prefix is not in the map, so it is matched here. A blank heading at the top
        // leaves the prefix empty, and the paragraphs after it must go on counting instead of
        // starting again at 1.
        if (prefix == initial.prefix) {
          counters = &initial;
        } else {
          // A repeated path finds its old counters: in "# A, p, # A, q" the paragraph p is
          // "A|paragraph|1" and q is "A|paragraph|2".
          auto [it, inserted] = later.try_emplace(prefix);
          if (inserted) it->second.prefix = std::move(prefix);
          counters = &it->second;
        }
      }
    }
    return out;
  }

  std::vector<DocumentHeadingNode> TakeHeadings() { return std::move(headings_); }

 private:
  // How many blocks of each kind were numbered under one place key.
  struct Counters {
    std::string prefix;
    std::array<int, 32> by_kind{};
  };

  // The heading path's texts (trimmed, blanks dropped) and then the ancestor ids, joined
  // with "/": the place part of a structure id's key.
  static std::string KeyPrefix(const std::vector<std::string>& heading_path,
                               const std::string& ancestors) {
    std::string key;
    for (const std::string& element : heading_path) {
      std::string_view part = strings::TrimSpace(element);
      if (part.empty()) continue;
      if (!key.empty()) key += '/';
      key.append(part);
    }
    if (!ancestors.empty()) {
      if (!key.empty()) key += '/';
      key += ancestors;
    }
    return key;
  }

  // Builds one node with its subtree. The order matters: children may supply the range, the range
  // may supply the markdown, and the hash is taken from the final markdown.
  DocumentBlockNode Block(const MarkdownNode& node, const std::string& ancestors,
                          const std::vector<std::string>& heading_path, Counters& counters,
                          std::optional<std::vector<std::string>>* next_path) {
    DocumentBlockNode out;
    out.kind = std::string(MarkdownBlockKind(node));
    out.id = NextBlockID(counters, node.type, out.kind);
    out.markdown = OwnMarkdown(tree_, node);
    while (!out.markdown.empty() && out.markdown.back() == '\n') out.markdown.pop_back();
    out.text = NodeText(tree_, node);
    TrimInPlace(out.text);
    out.range = NodeLineRange(tree_, node);
    out.attrs = MarkdownBlockAttrs(node);
    if (node.type == NodeType::kHeading) {
      // At least 1, since a level of 0 would make the resize below ask for -1 elements, a huge
      // size once cast.
      out.level = std::max(1, node.level);
      std::vector<std::string> path = heading_path;
      // Drops the headings this one replaces: with path {A, C}, a level 2 heading D cuts it to {A}
      // and then gives {A, D}. A skipped level adds no placeholder.
      if (path.size() >= static_cast<size_t>(out.level)) {
        path.resize(static_cast<size_t>(out.level - 1));
      }
      path.push_back(out.text);
      *next_path = std::move(path);
    }
    if (node.child_count > 0 && node.type != NodeType::kHeading) {
      std::string child_ancestors = ancestors.empty() ? out.id : ancestors + "/" + out.id;
      // Nested headings change the path only inside this call, so a heading in a quote does not
      // move the blocks after the quote.
      out.children = Siblings(node, child_ancestors, heading_path);
    }
    // A container without lines of its own spans from its first child to its last; if those have
    // none either, it stays at 0.
    if (out.range.start_line == 0 && !out.children.empty()) {
      out.range = {out.children.front().range.start_line, out.children.back().range.end_line};
    }
    if (out.markdown.empty() && !out.children.empty()) {
      out.markdown = MarkdownFromLines(out.range.start_line, out.range.end_line);
    }
    out.hash = DocumentBlockHash(out.markdown);
    if (node.type == NodeType::kHeading) {
      headings_.push_back({out.id, out.text, out.level, out.range, out.hash});
    }
    return out;
  }

  std::string NextBlockID(Counters& counters, NodeType type, std::string_view kind) {
    // The header row counts with the cells: both are of kind tableCell.
    NodeType slot = type == NodeType::kTableHeader ? NodeType::kTableCell : type;
    int n = ++counters.by_kind[static_cast<size_t>(slot)];
    std::string key;
    // The 12 spare bytes are the two bars and up to ten digits of a positive int.
    key.reserve(counters.prefix.size() + kind.size() + 12);
    key += counters.prefix;
    key += '|';
    key.append(kind);
    key += '|';
    key += std::to_string(n);
    return Sha1HexPrefix(key, 10);
  }

  // Source lines start to end (1-based, inclusive) joined with "\n".
  std::string MarkdownFromLines(int start, int end) const {
    // A 0 on either side means no source lines. An end before start is read as the single line
    // start, and both bounds are clamped to the text.
    if (start <= 0 || end <= 0) return "";
    size_t count = lines_.size();
    size_t from = std::min(static_cast<size_t>(start - 1), count);
    if (end < start) end = start;
    size_t to = std::min(static_cast<size_t>(end), count);
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += '\n';
      out.append(lines_[i]);
    }
    return out;
  }

  const MarkdownTree& tree_;
  // Views into the tree's source, which has to stay alive as long as the builder.
  std::vector<std::string_view> lines_;
  std::vector<DocumentHeadingNode> headings_;
};

void Count(const std::vector<DocumentBlockNode>& nodes, MarkdownStructure& out) {
  for (const DocumentBlockNode& node : nodes) {
    ++out.block_count;
    // A container's text is counted besides its children's, so nested words add up once per level.
    out.word_count += EstimateWordCount(node.text);
    Count(node.children, out);
  }
}

// In build order, children before their parent, so the last match is the one kept.
void Find(const std::vector<DocumentBlockNode>& nodes, std::string_view id,
          const DocumentBlockNode** found) {
  for (const DocumentBlockNode& node : nodes) {
    Find(node.children, id, found);
    if (node.id == id) *found = &node;
  }
}

}  // namespace

MarkdownStructure ParseStructure(std::string_view content) {
  MarkdownTree tree = ParseMarkdown(content);
  StructureBuilder builder(tree);
  MarkdownStructure out;
  // Has to run before TakeHeadings, which moves out the list filled during this walk.
  out.blocks = builder.Siblings(tree.root(), "", {});
  out.headings = builder.TakeHeadings();
  out.heading_count = static_cast<int>(out.headings.size());
  Count(out.blocks, out);
  out.line_starts = tree.line_index().starts();
  return out;
}

Result<DocumentBlockNode> FindDocumentBlockNode(std::string_view block_id,
                                                std::string_view content) {
  std::string id = strings::TrimSpaceCopy(block_id);
  MarkdownStructure structure = ParseStructure(content);
  const DocumentBlockNode* node = structure.FindNode(id);
  if (node == nullptr)
    return KindErrorf(ErrorKind::kNotFound, "blockId not found: %s", ClipForMessage(id));
  // Returned by value, because the node belongs to the local structure.
  return *node;
}

// The pointer leads into blocks and is valid only while that vector is alive and unchanged.
const DocumentBlockNode* MarkdownStructure::FindNode(std::string_view id) const {
  const DocumentBlockNode* found = nullptr;
  Find(blocks, id, &found);
  return found;
}

std::string DocumentBlockHash(std::string_view markdown) {
  // Trimming first means that blank lines around a block do not change its hash.
  return Sha1HexPrefix(strings::TrimSpace(markdown), 12);
}

int EstimateWordCount(std::string_view text) {
  // One pass: count the fields between runs of white space, and the letters of the text in
  // case it is a single field.
  int fields = 0;
  int letters = 0;
  bool in_field = false;
  while (!text.empty()) {
    auto byte = static_cast<unsigned char>(text.front());
    bool space = false;
    bool letter = false;
    if (byte < 0x80) {
      text.remove_prefix(1);
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      letter = std::isalnum(byte) != 0;  // ASCII punctuation and symbols are all the rest
    } else {
      char32_t rune = 0xFFFD;
      size_t size = utf8::DecodeRune(text, &rune);
      // When nothing can be decoded, one byte is skipped as U+FFFD so the loop still advances;
      // that rune is a symbol and adds no letter.
      if (size == 0) {
        rune = 0xFFFD;
        size = 1;
      }
      text.remove_prefix(size);
      space = strings::IsSpaceRune(rune);
      // Beyond ASCII, whatever is neither punctuation nor symbol counts as a letter, Chinese
      // characters included.
      letter = (U_GET_GC_MASK(static_cast<UChar32>(rune)) & (U_GC_P_MASK | U_GC_S_MASK)) == 0;
    }
    if (space) {
      in_field = false;
      continue;
    }
    if (!in_field) ++fields;
    in_field = true;
    if (letter) ++letters;
  }
  if (fields == 0) return 0;
  if (fields >= 2) return fields;
  // A single field counts its letters, so "hello" gives 5 and "a1!" gives 2; one made of
  // punctuation alone still counts as 1.
  return letters == 0 ? 1 : letters;
}

}  // namespace pluvo::markdownblocks
