/*
 * Checks the structure view from Markdown text to finished nodes. The id tests use fixed digests,
 * so a change to the key format or the hash length fails here even if ids stay consistent among
 * themselves. Other tests cover where ranges and markdown come from when a block has no lines of
 * its own, the totals, lookup by id, and the JSON form.
 */
#include "packages/markdownblocks/block_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> NodeKinds(const std::vector<DocumentBlockNode>& nodes) {
  std::vector<std::string> kinds;
  for (const DocumentBlockNode& node : nodes) kinds.push_back(node.kind);
  return kinds;
}

TEST(StructureIDTest, DependsOnPlaceNotWords) {
  MarkdownStructure s = ParseStructure("first\n\nsecond\n\n# A\n\nunder\n\n# B\n");
  // An ASSERT, because the lines below index into the vector.
  ASSERT_EQ(s.blocks.size(), 5u);
  EXPECT_EQ(s.blocks[0].id, "b2092bee29");  // "|paragraph|1"
  EXPECT_EQ(s.blocks[1].id, "58924a4d7b");  // "|paragraph|2"
  EXPECT_EQ(s.blocks[2].id, "22bb50ef42");  // the first heading sees the empty path
  // The paragraphs of the longer text do not matter: they count in a slot of their own, and B is
  // the first heading under path A in both.
  EXPECT_EQ(s.blocks[4].id, ParseStructure("# A\n\n# B\n").blocks[1].id);  // "A|heading|1"

  MarkdownStructure intro = ParseStructure("# Intro\n\nbody\n");
  EXPECT_EQ(intro.blocks[1].id, "58fc11359d");  // "Intro|paragraph|1"

  // Editing the words keeps the id; a paragraph inserted before it moves the count.
  EXPECT_EQ(ParseStructure("# Intro\n\nother words\n").blocks[1].id, "58fc11359d");
  // The inserted paragraph takes "Intro|paragraph|1", which leaves "Intro|paragraph|2" for body.
  EXPECT_NE(ParseStructure("# Intro\n\nnew\n\nbody\n").blocks[2].id, "58fc11359d");
}

// The keys before the rename are "|heading|1", "A|heading|1", "A/S|paragraph|1", "A/S|heading|1"
// and "B|paragraph|1"; only the three that contain A change.
TEST(StructureIDTest, RenamingAHeadingChangesItsSection) {
  const std::string before = "# A\n\n## S\n\np\n\n# B\n\nq\n";
  const std::string after = "# A2\n\n## S\n\np\n\n# B\n\nq\n";
  MarkdownStructure a = ParseStructure(before);
  MarkdownStructure b = ParseStructure(after);
  ASSERT_EQ(a.blocks.size(), b.blocks.size());
  EXPECT_EQ(a.blocks[0].id, b.blocks[0].id);  // the heading's own id uses the path before it
  EXPECT_NE(a.blocks[1].id, b.blocks[1].id);
  EXPECT_NE(a.blocks[2].id, b.blocks[2].id);
  EXPECT_NE(a.blocks[3].id, b.blocks[3].id);  // the next heading of the same level
  EXPECT_EQ(a.blocks[4].id, b.blocks[4].id);  // after it, the path is the same again
}

// The well-known SHA-1 digests of "abc" and of the empty text, cut to 12 digits; the second case
// shows that the text is trimmed first.
TEST(StructureHashTest, GoldenValues) {
  EXPECT_EQ(DocumentBlockHash("abc"), "a9993e364706");
  EXPECT_EQ(DocumentBlockHash("  abc\n"), "a9993e364706");
  EXPECT_EQ(DocumentBlockHash(""), "da39a3ee5e6b");
}

TEST(WordEstimateTest, Table) {
  struct Case {
    const char* text;
    int words;
  };
  // The rows cover both rules: two or more fields count as fields, so "中文 text" is 2, while a lone
  // field counts its letters, so "你好世界" is 4.
  const Case cases[] = {
      {"hello world", 2}, {"你好世界", 4}, {"hello", 5},     {"，。", 1}, {"", 0},
      {"  \n ", 0},       {"a1!", 2},      {"中文 text", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EstimateWordCount(c.text), c.words);
  }
}

TEST(ParseStructureTest, EmptyOrBlankText) {
  for (const char* text : {"", "   \n\n  \n"}) {
    MarkdownStructure s = ParseStructure(text);
    EXPECT_TRUE(s.blocks.empty());
    EXPECT_TRUE(s.headings.empty());
    EXPECT_EQ(s.word_count, 0);
    EXPECT_EQ(s.block_count, 0);
  }
}

TEST(ParseStructureTest, LeafBlocks) {
  MarkdownStructure s = ParseStructure("## Intro\n\n```go\nx\ny\n```\n\n---\n");
  ASSERT_EQ(s.blocks.size(), 3u);
  const DocumentBlockNode& heading = s.blocks[0];
  // A heading's markdown is its content without the "##" marks.
  EXPECT_EQ(heading.markdown, "Intro");
  EXPECT_EQ(heading.text, "Intro");
  EXPECT_EQ(heading.level, 2);
  EXPECT_EQ(heading.range, (DocumentLineRange{1, 1}));
  const DocumentBlockNode& code = s.blocks[1];
  EXPECT_EQ(code.markdown, "x\ny");
  EXPECT_EQ(code.text, "x\ny");
  EXPECT_EQ(code.range, (DocumentLineRange{4, 5}));
  ASSERT_TRUE(code.attrs.has_value());
  EXPECT_EQ(code.attrs->language, "go");
  const DocumentBlockNode& hr = s.blocks[2];
  EXPECT_EQ(hr.kind, "hr");
  // A rule gets no source lines and no markdown, so its hash is that of the empty text.
  EXPECT_EQ(hr.range, (DocumentLineRange{0, 0}));
  EXPECT_EQ(hr.markdown, "");
  EXPECT_EQ(hr.hash, "da39a3ee5e6b");
  ASSERT_EQ(s.headings.size(), 1u);
  EXPECT_EQ(s.headings[0].id, heading.id);
  EXPECT_EQ(s.headings[0].hash, heading.hash);
}

TEST(ParseStructureTest, LooseListTakesItsChildrensLines) {
  MarkdownStructure s = ParseStructure("- a\n\n- b\n");
  ASSERT_EQ(s.blocks.size(), 1u);
  const DocumentBlockNode& list = s.blocks[0];
  EXPECT_EQ(list.kind, "list");
  EXPECT_EQ(list.range, (DocumentLineRange{1, 3}));
  EXPECT_EQ(list.markdown, "- a\n\n- b");
  ASSERT_TRUE(list.attrs.has_value());
  // Compares an optional with a bool, so an absent value would fail as well.
  EXPECT_EQ(list.attrs->ordered, false);
  ASSERT_EQ(list.children.size(), 2u);
  EXPECT_EQ(list.children[0].kind, "listItem");
  EXPECT_THAT(NodeKinds(list.children[0].children), ElementsAre("paragraph"));
  EXPECT_EQ(list.children[1].range, (DocumentLineRange{3, 3}));
  // One list, two items and one paragraph in each item.
  EXPECT_EQ(s.block_count, 5);
  for (const DocumentBlockNode* node :
       {&list, &list.children[0], &list.children[0].children[0], &list.children[1]}) {
    // Compares addresses: the lookup has to return the node inside s, not an equal copy.
    EXPECT_EQ(s.FindNode(node->id), node);
  }
  EXPECT_EQ(s.FindNode("0000000000"), nullptr);
  // "a" counts once for the paragraph, once for its item and once for the list.
  EXPECT_EQ(s.word_count, 6);
}

// Without paragraph nodes the items have no child to take lines from, so they stay at {0, 0} and
// the list, which looks to its items, does too. Their text is still filled.
TEST(ParseStructureTest, TightListItemsHaveNoChildrenOrLines) {
  MarkdownStructure s = ParseStructure("- a\n- b\n");
  ASSERT_EQ(s.blocks.size(), 1u);
  const DocumentBlockNode& list = s.blocks[0];
  ASSERT_EQ(list.children.size(), 2u);
  for (const DocumentBlockNode& item : list.children) {
    EXPECT_TRUE(item.children.empty());
    EXPECT_EQ(item.range, (DocumentLineRange{0, 0}));
    EXPECT_EQ(item.markdown, "");
  }
  EXPECT_EQ(list.children[1].text, "b");
  EXPECT_EQ(list.range, (DocumentLineRange{0, 0}));
  EXPECT_EQ(list.markdown, "");
}

TEST(ParseStructureTest, HeadingsAtAnyDepth) {
  MarkdownStructure s = ParseStructure("# Top\n\n> ## Quoted\n\n- ### Listed\n");
  // The quoted and the listed heading are nested in other blocks, yet appear here in document
  // order.
  ASSERT_EQ(s.headings.size(), 3u);
  EXPECT_EQ(s.heading_count, 3);
  EXPECT_EQ(s.headings[1].text, "Quoted");
  EXPECT_EQ(s.headings[1].level, 2);
  EXPECT_EQ(s.headings[2].range, (DocumentLineRange{5, 5}));
}

TEST(ParseStructureTest, LineStarts) {
  // Byte offsets of the lines; the final newline does not open a third one.
  EXPECT_THAT(ParseStructure("a\nb\n").line_starts, ElementsAre(0, 2));
}

TEST(FindDocumentBlockNodeTest, TrimsTheIDAndReportsAMiss) {
  // This is the id of "|paragraph|1", so it finds the first top-level paragraph before any
  // heading, whatever its words.
  EXPECT_THAT(FindDocumentBlockNode("  b2092bee29\n", "para\n"),
              testsupport::IsOkAndHolds(::testing::Field(&DocumentBlockNode::text, "para")));
  Result<DocumentBlockNode> missing = FindDocumentBlockNode(" nope ", "para\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "blockId not found: nope");
}

TEST(DocumentBlockNodeJSONTest, OmitsEmptyFields) {
  MarkdownStructure s = ParseStructure("---\n");
  // Level, text, attrs and children are empty and left out; markdown and range are written even
  // when empty.
  EXPECT_THAT(json::MarshalChecked(s.blocks[0]),
              testsupport::IsOkAndHolds(
                  R"({"id":")" + s.blocks[0].id +
                  R"(","kind":"hr","markdown":"","range":{"startLine":0,"endLine":0},)"
                  R"("hash":"da39a3ee5e6b"})"));
}

}  // namespace
}  // namespace pluvo::markdownblocks
