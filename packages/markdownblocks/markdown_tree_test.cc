/*
 * These tests pin down what ParseMarkdown and the functions that read its tree return for small
 * Markdown texts. Most of them parse a string, use FindFirst to pick the first node of a kind, and
 * compare its kind, lines, text or attributes with literal values. The larger ones are
 * table-driven, one parse per row. Two further tests use very deep nesting and very long values to
 * check the node limit and the lifetime of text values. Because a tree points into its source,
 * every string parsed here is a named variable or literal that outlives its tree.
 */
#include "packages/markdownblocks/markdown_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;

// The first block node of the given parser kind, in pre-order.
const MarkdownNode* FindFirst(const MarkdownTree& tree, const MarkdownNode& from, NodeType type) {
  // The starting node itself is not tested, only its descendants. The result points into the
  // tree's node array, so it is valid only while the tree lives.
  for (int child : tree.Children(from)) {
    const MarkdownNode& node = tree.node(child);
    if (node.type == type) return &node;
    // Descending before moving to the next sibling is what gives pre-order: a match deep inside
    // the first child wins over a later sibling.
    if (const MarkdownNode* found = FindFirst(tree, node, type)) return found;
  }
  return nullptr;
}

TEST(LineIndexTest, FinalNewlineOpensNoLine) {
  // The newline at offset 1 starts a line at 2; the one at offset 3 is the last byte and starts
  // none.
  EXPECT_THAT(LineIndex("a\nb\n").starts(), ElementsAre(0, 2));
  EXPECT_THAT(LineIndex("a\n\nb").starts(), ElementsAre(0, 2, 3));
  EXPECT_THAT(LineIndex("").starts(), ElementsAre(0));
  LineIndex index("ab\ncd\n");
  EXPECT_EQ(index.LineForOffset(-5), 1);
  EXPECT_EQ(index.LineForOffset(0), 1);
  EXPECT_EQ(index.LineForOffset(2), 1);  // the newline belongs to its line
  EXPECT_EQ(index.LineForOffset(3), 2);
  // Offsets past the end land on the last line.
  EXPECT_EQ(index.LineForOffset(100), 2);
}

TEST(MarkdownTreeTest, KindsOfEveryBlock) {
  // The blank lines matter: "---" directly under "para" would make it a setext heading, and the
  // HTML block runs on until a blank line.
  const std::string text =
      "# H\n\npara\n\n---\n\n    indented\n\n```go\nx\n```\n\n<div>\nhi\n</div>\n\n> q\n\n"
      "- a\n- b\n\n| A | B |\n|---|---|\n| 1 | 2 |\n";
  MarkdownTree tree = ParseMarkdown(text);
  std::vector<std::string> kinds;
  for (int child : tree.Children(tree.root())) {
    kinds.emplace_back(MarkdownBlockKind(tree.node(child)));
  }
  // Indented and fenced code are separate node types but share the kind "code", hence the two in a
  // row.
  EXPECT_THAT(kinds, ElementsAre("heading", "paragraph", "hr", "code", "code", "html", "quote",
                                 "list", "table"));
  const MarkdownNode* header = FindFirst(tree, tree.root(), NodeType::kTableHeader);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(MarkdownBlockKind(*header), "tableCell");  // the header row, not a row
  EXPECT_TRUE(IsMarkdownBlock(*header));
  const MarkdownNode* row = FindFirst(tree, tree.root(), NodeType::kTableRow);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(MarkdownBlockKind(*row), "tableRow");
  // Items of a tight list hold text blocks, which are no blocks.
  const MarkdownNode* text_block = FindFirst(tree, tree.root(), NodeType::kTextBlock);
  ASSERT_NE(text_block, nullptr);
  EXPECT_EQ(MarkdownBlockKind(*text_block), "textblock");
  EXPECT_FALSE(IsMarkdownBlock(*text_block));
  EXPECT_EQ(MarkdownBlockKind(tree.root()), "document");
  EXPECT_FALSE(IsMarkdownBlock(tree.root()));
}

TEST(MarkdownTreeTest, OwnLinesAndText) {
  struct Case {
    const char* name;
    std::string text;
    // The row checks the first node of this type in pre-order, so the table row below sees the
    // header cell, not "x".
    NodeType type;
    std::string own_markdown;
    DocumentLineRange range;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"paragraph over two lines",
       "a *b*\nc `d`\n",
       NodeType::kParagraph,
       "a *b*\nc `d`\n",
       {1, 2},
       "a b\nc d"},
      {"atx heading without marks", "## Intro ##\n", NodeType::kHeading, "Intro", {1, 1}, "Intro"},
      {"atx heading keeps an escaped hash",
       "# a \\#\n",
       NodeType::kHeading,
       "a \\#",
       {1, 1},
       "a #"},
      {"setext heading without underline",
       "Title\nmore\n===\n",
       NodeType::kHeading,
       "Title\nmore\n",
       {1, 2},
       "Title\nmore"},
      {"fenced code content only",
       "```go\nx := 1\n\ny\n```\n",
       NodeType::kFencedCodeBlock,
       "x := 1\n\ny\n",
       {2, 4},
       "x := 1\n\ny"},
      {"indented code", "    a\n    b\n", NodeType::kCodeBlock, "a\nb\n", {1, 2}, "a\nb"},
      {"quoted paragraph strips markers",
       "> one\n> two\n",
       NodeType::kParagraph,
       "one\ntwo\n",
       {1, 2},
       "one\ntwo"},
      {"lazy continuation in a quote",
       "> one\ntwo\n",
       NodeType::kParagraph,
       "one\ntwo\n",
       {1, 2},
       "one\ntwo"},
      {"paragraph in a list item",
       "- a\n  b\n\n  c\n",
       NodeType::kParagraph,
       "a\nb\n",
       {1, 2},
       "a\nb"},
      {"table cell text",
       "| 中 | b |\n|---|---|\n| x | y |\n",
       NodeType::kTableCell,
       "中",
       {1, 1},
       "中"},
      {"html block",
       "<div>\nhi\n</div>\n",
       NodeType::kHTMLBlock,
       "<div>\nhi\n</div>\n",
       {1, 3},
       ""},
      {"hard break", "a  \nb\n", NodeType::kParagraph, "a  \nb\n", {1, 2}, "a\nb"},
      {"link text, image alt, no autolink",
       "[x](/u) ![alt](i.png) <https://a.b> www.c.de\n",
       NodeType::kParagraph,
       "[x](/u) ![alt](i.png) <https://a.b> www.c.de\n",
       {1, 1},
       "x alt  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownTree tree = ParseMarkdown(c.text);
    const MarkdownNode* node = FindFirst(tree, tree.root(), c.type);
    // A fatal check, since the lines after it dereference the pointer; it ends the whole test, so
    // later rows do not run.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(OwnMarkdown(tree, *node), c.own_markdown);
    EXPECT_EQ(NodeLineRange(tree, *node), c.range);
    EXPECT_EQ(NodeText(tree, *node), c.plain);
  }
}

TEST(MarkdownTreeTest, ContainersAndBreaksHaveNoOwnLines) {
  // The fence is left empty on purpose: with no content line between its marks it has no lines to
  // report. Real lines count from 1, so {0, 0} cannot be mistaken for one.
  MarkdownTree tree = ParseMarkdown("> - a\n\n***\n\n```\n```\n");
  for (NodeType type : {NodeType::kBlockquote, NodeType::kList, NodeType::kListItem,
                        NodeType::kThematicBreak, NodeType::kFencedCodeBlock}) {
    const MarkdownNode* node = FindFirst(tree, tree.root(), type);
    ASSERT_NE(node, nullptr) << ParserKindName(type);
    EXPECT_EQ(NodeLineRange(tree, *node), (DocumentLineRange{0, 0})) << ParserKindName(type);
  }
}

TEST(MarkdownTreeTest, Attributes) {
  struct Case {
    std::string text;
    NodeType type;
    std::optional<DocumentBlockAttrs> attrs;
  };
  DocumentBlockAttrs go;
  go.language = "go";
  DocumentBlockAttrs ordered;
  ordered.ordered = true;
  DocumentBlockAttrs bullet;
  // A bullet list is expected to carry attributes with ordered false, whereas the paragraph row
  // expects none at all.
  bullet.ordered = false;
  // Both "1." and "1)" count as ordered, and only the first word of "go extra" becomes the
  // language.
  const std::vector<Case> cases = {
      {"```go extra\nx\n```\n", NodeType::kFencedCodeBlock, go},
      {"```\nx\n```\n", NodeType::kFencedCodeBlock, std::nullopt},
      {"1. a\n", NodeType::kList, ordered},
      {"1) a\n", NodeType::kList, ordered},
      {"* a\n", NodeType::kList, bullet},
      {"+ a\n", NodeType::kList, bullet},
      {"para\n", NodeType::kParagraph, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MarkdownTree tree = ParseMarkdown(c.text);
    const MarkdownNode* node = FindFirst(tree, tree.root(), c.type);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(MarkdownBlockAttrs(*node), c.attrs);
  }
}

TEST(MarkdownTreeTest, TaskItemsAreListItems) {
  MarkdownTree tree = ParseMarkdown("- [x] done\n- [ ] open\n");
  const MarkdownNode* list = FindFirst(tree, tree.root(), NodeType::kList);
  ASSERT_NE(list, nullptr);
  // The two calls build separate ranges, which works because iterators compare only the node index
  // and both end at -1.
  std::vector<int> items(tree.Children(*list).begin(), tree.Children(*list).end());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(tree.node(items[0]).type, NodeType::kListItem);
  // The "[ ]" marker is not part of the item's text.
  EXPECT_EQ(NodeText(tree, tree.node(items[1])), "open");
}

TEST(MarkdownTreeTest, LoneCarriageReturnDoesNotShiftLines) {
  MarkdownTree tree = ParseMarkdown("a\rb\n\nc\n");
  int last_index = -1;
  // Siblings are linked forward only, so the last child is reached by walking them all.
  for (int child : tree.Children(tree.root())) last_index = child;
  const MarkdownNode& last = tree.node(last_index);
  EXPECT_EQ(NodeLineRange(tree, last), (DocumentLineRange{3, 3}));
}

TEST(MarkdownTreeTest, DeepNestingIsCutWithoutCrashing) {
  // Each ">" opens another quote, so an uncut tree would hold over 200000 nodes.
  std::string text(200000, '>');
  text += " deep\n";
  MarkdownTree tree = ParseMarkdown(text);
  // The cut must still leave the outer levels in place, not an empty document.
  EXPECT_GT(tree.root().child_count, 0);
  EXPECT_LT(tree.size(), 1000u);
}

// A tree's text values live in the memory of its own parse: parses made and dropped while it
// is held, which take over the memory of the parses before them, leave its values as they
// were, and so do values that grew past the parse's small allocations (a long code block, a
// long line, a long link destination).
TEST(MarkdownTreeTest, ValuesOutliveOtherParses) {
  const std::string code(300000, 'c');
  const std::string word(20000, 'w');
  const std::string url = "https://example.com/" + std::string(9000, 'u');
  const std::string text = "```go\n" + code + "\n```\n\n" + word + " *" + word + "*\n\n[l](" + url +
                           ")\n\n| a |\n|---|\n| " + word + " |\n";
  MarkdownTree held = ParseMarkdown(text);
  for (int i = 0; i < 20; ++i) {
    std::string other = std::string(static_cast<size_t>(1000 * (i + 1)), 'x') + "\n\n- y\n";
    // Destroyed at the end of each pass, so its memory is free for the next, larger parse.
    MarkdownTree dropped = ParseMarkdown(other);
    ASSERT_GT(dropped.size(), 1u);
  }
  const MarkdownNode* fence = FindFirst(held, held.root(), NodeType::kFencedCodeBlock);
  ASSERT_NE(fence, nullptr);
  // The literal includes the newline that ends the last content line.
  EXPECT_EQ(fence->literal, code + "\n");
  EXPECT_EQ(fence->language, "go");
  const MarkdownNode* paragraph = FindFirst(held, held.root(), NodeType::kParagraph);
  ASSERT_NE(paragraph, nullptr);
  EXPECT_EQ(NodeText(held, *paragraph), word + " " + word);
  const MarkdownNode* link = FindFirst(held, held.root(), NodeType::kLink);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->destination, url);
  // This is the header cell, which precedes the long body cell in pre-order.
  const MarkdownNode* cell = FindFirst(held, held.root(), NodeType::kTableCell);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(NodeText(held, *cell), "a");
}

}  // namespace
}  // namespace pluvo::markdownblocks
