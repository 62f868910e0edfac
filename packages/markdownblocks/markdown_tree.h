// The engine's one Markdown parser and the node tree every block operation walks: the text
// parsed as CommonMark with the GitHub-flavoured tables, strikethrough, extended autolinks
// and task list items, each block node carrying its own source line spans.
//
//   MarkdownTree tree = ParseMarkdown(content);          // content must outlive the tree
//   for (int child : tree.Children(tree.root())) {
//     if (IsMarkdownBlock(tree.node(child))) Use(NodeLineRange(tree, tree.node(child)));
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

enum class NodeType : uint8_t {
  kDocument,
  kParagraph,
  kTextBlock,  // the text of an item of a tight list; not a block kind of the engine
  kHeading,
  kThematicBreak,
  kCodeBlock,  // indented
  kFencedCodeBlock,
  kHTMLBlock,
  kBlockquote,
  kList,
  kListItem,
  kTable,
  kTableHeader,
  kTableRow,
  kTableCell,
  kText,
  kSoftBreak,
  kHardBreak,
  kCodeSpan,
  kEmphasis,
  kStrong,
  kStrikethrough,
  kLink,
  kImage,
  kAutoLink,
  kRawHTML,
  kOther,
};

// Byte offsets into the source; stop is exclusive and normally includes the line's newline.
struct SourceSpan {
  size_t start = 0;
  size_t stop = 0;
};

// One node. Text values point into one buffer of the tree; nodes hold no memory of their
// own, so a parse of a large text allocates little besides the node array.
struct MarkdownNode {
  NodeType type = NodeType::kOther;
  bool block = false;    // the parser's block-or-inline flag
  char list_marker = 0;  // '-', '+', '*', '.' or ')'
  int level = 0;         // heading level
  int first_child = -1;  // indexes into the tree
  int next_sibling = -1;
  int child_count = 0;
  uint32_t span_begin = 0;  // own source line spans of a block node, in the tree
  uint32_t span_count = 0;
  std::string_view literal;      // text, code span and code or HTML block content
  std::string_view destination;  // link and image destination, autolink URL
  std::string_view language;     // fenced code: the info string up to the first space
};

// Where each line of a text starts. Line 1 starts at 0 and every "\n" that is not the last
// byte starts another, so a final newline opens no empty last line.
class LineIndex {
 public:
  explicit LineIndex(std::string_view source);
  const std::vector<size_t>& starts() const { return starts_; }
  // The 1-based line of a byte offset: 1 for offsets at or below 0.
  int LineForOffset(int64_t offset) const;

 private:
  std::vector<size_t> starts_;
};

// The children of a node in source order, as indexes into the tree.
class ChildRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int;
    using difference_type = std::ptrdiff_t;
    using pointer = const int*;
    using reference = int;
    Iterator() = default;
    Iterator(const std::vector<MarkdownNode>* nodes, int at) : nodes_(nodes), at_(at) {}
    int operator*() const { return at_; }
    Iterator& operator++() {
      at_ = (*nodes_)[static_cast<size_t>(at_)].next_sibling;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const std::vector<MarkdownNode>* nodes_ = nullptr;
    int at_ = -1;
  };
  ChildRange(const std::vector<MarkdownNode>* nodes, int first) : nodes_(nodes), first_(first) {}
  Iterator begin() const { return {nodes_, first_}; }
  Iterator end() const { return {nodes_, -1}; }

 private:
  const std::vector<MarkdownNode>* nodes_;
  int first_;
};

class MarkdownTree {
 public:
  // The nodes' text values point into text, which the tree owns, or into source.
  MarkdownTree(std::string_view source, std::unique_ptr<char[]> text,
               std::vector<MarkdownNode> nodes, std::vector<SourceSpan> spans);
  // The same with the line index of source already made.
  MarkdownTree(std::string_view source, LineIndex lines, std::unique_ptr<char[]> text,
               std::vector<MarkdownNode> nodes, std::vector<SourceSpan> spans);
  std::string_view source() const { return source_; }
  const LineIndex& line_index() const { return line_index_; }
  const MarkdownNode& root() const { return nodes_.front(); }
  const MarkdownNode& node(int index) const { return nodes_[static_cast<size_t>(index)]; }
  size_t size() const { return nodes_.size(); }
  ChildRange Children(const MarkdownNode& node) const { return {&nodes_, node.first_child}; }
  const MarkdownNode* FirstChild(const MarkdownNode& node) const {
    return node.first_child < 0 ? nullptr : &nodes_[static_cast<size_t>(node.first_child)];
  }
  std::span<const SourceSpan> Spans(const MarkdownNode& node) const {
    return std::span<const SourceSpan>(spans_).subspan(node.span_begin, node.span_count);
  }

 private:
  std::string_view source_;
  LineIndex line_index_;
  std::unique_ptr<char[]> text_;     // the text values, copied out of the parse
  std::vector<MarkdownNode> nodes_;  // nodes_[0] is the document
  std::vector<SourceSpan> spans_;
};

// Parses source with the engine's parser. Safe on any number of threads at once. Nesting
// deeper than the tree keeps is cut: a node that deep keeps its own lines but no children.
MarkdownTree ParseMarkdown(std::string_view source);

// The parser's kind name of a node ("Paragraph", "TableHeader", "TextBlock", ...).
std::string_view ParserKindName(NodeType type);
// The engine's kind of a node ("paragraph", "tableCell", "textblock", ...).
std::string_view MarkdownBlockKind(const MarkdownNode& node);
// Whether the engine treats a node as a block; text blocks and inline nodes are not.
bool IsMarkdownBlock(const MarkdownNode& node);
bool IsCodeBlock(const MarkdownNode& node);
// A paragraph that holds one image and nothing else.
bool IsImageParagraph(const MarkdownTree& tree, const MarkdownNode& node);
// The attributes the parse gives a block (language of fenced code, ordered of a list), or
// none when they would be empty.
std::optional<DocumentBlockAttrs> MarkdownBlockAttrs(const MarkdownNode& node);
// The plain text of a node and its descendants.
std::string NodeText(const MarkdownTree& tree, const MarkdownNode& node);
// The text of the node's own line spans; the content of a code or HTML block.
std::string OwnMarkdown(const MarkdownTree& tree, const MarkdownNode& node);
// The node's own source lines, {0, 0} when it has none.
DocumentLineRange NodeLineRange(const MarkdownTree& tree, const MarkdownNode& node);

}  // namespace pluvo::markdownblocks
