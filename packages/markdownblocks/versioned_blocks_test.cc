/*
 * Checks how a markdown document is read into blocks and how block text is cut for summaries. The
 * reading tests build a small document, pass it to ReadVersionedBlocks and compare ids, kinds,
 * line ranges, parent links or the error message. Without a list of identities the blocks other
 * than headings get provisional ids; with one, the list must fit the blocks exactly. Identity
 * tests therefore often read a text twice: the first read supplies kinds, ranges and hashes, the
 * second must hand the saved ids back. Block ranges count lines from 1 and include both ends,
 * while the section maps count from 0.
 */
#include "packages/markdownblocks/versioned_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The id is fixed at "doc", which the provisional id test relies on when it works out an id by
// hand. The identities go in as a pointer, so the caller's list must outlive the read.
VersionedDocument VersionedDoc(const std::string& content, int64_t version = 1,
                               const std::vector<DocumentBlockIdentity>* identities = nullptr) {
  return {.id = "doc", .version = version, .content = content, .block_identities = identities};
}

// A read that succeeds gives "ok", so an expected failure that does not happen shows as a plain
// string mismatch.
std::string ReadError(const VersionedDocument& doc) {
  Result<VersionedBlocks> read = ReadVersionedBlocks(doc);
  return read.ok() ? "ok" : read.error().Message();
}

// What segmentation decides about a block, without ids, hashes or text, so that one table row can
// state a whole reading.
struct Shape {
  std::string kind;
  DocumentLineRange range;
  // In the cases below this is true for nested blocks and for html, and false for the other
  // top-level blocks.
  bool read_only;
  // ElementsAreArray compares through this, so kind, range and flag must all agree.
  bool operator==(const Shape&) const = default;
  friend void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.kind << "{" << s.range.start_line << "," << s.range.end_line << "}"
        << (s.read_only ? " ro" : "");
  }
};

std::vector<Shape> Shapes(const VersionedBlocks& blocks) {
  std::vector<Shape> out;
  for (const DocumentBlock& b : blocks.blocks) out.push_back({b.kind, b.range, b.read_only});
  return out;
}

const std::string kMarked = "<!-- section-id: section_a -->\n# Title\n\nbody text\n";

TEST(ReadVersionedBlocksTest, MarkedHeadingAndItsParagraph) {
  Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc(kMarked));
  PLUVO_ASSERT_OK(read);
  ASSERT_EQ(read->blocks.size(), 2u);
  const DocumentBlock& heading = read->blocks[0];
  EXPECT_EQ(heading.block_id, "section_a");
  EXPECT_EQ(heading.section_id, "section_a");
  EXPECT_EQ(heading.owner_section_id, "section_a");
  EXPECT_EQ(heading.kind, "heading");
  EXPECT_EQ(heading.level, 1);
  EXPECT_EQ(heading.range, (DocumentLineRange{2, 2}));
  EXPECT_EQ(heading.markdown, "# Title");
  // The hash covers the block's markdown without its line end.
  EXPECT_EQ(heading.hash, crypto::Sha256Hex("# Title"));
  EXPECT_FALSE(heading.read_only);
  const DocumentBlock& paragraph = read->blocks[1];
  EXPECT_EQ(paragraph.kind, "paragraph");
  EXPECT_EQ(paragraph.owner_section_id, "section_a");
  // A paragraph has no section id of its own; it names the section around it as its owner.
  EXPECT_EQ(paragraph.section_id, "");
  EXPECT_EQ(paragraph.range, (DocumentLineRange{4, 4}));
  EXPECT_THAT(paragraph.block_id, ::testing::StartsWith("block_"));
  // Six characters of "block_" and 20 hex digits.
  EXPECT_EQ(paragraph.block_id.size(), 26u);
  EXPECT_EQ(read->index_by_id.at(paragraph.block_id), 1u);
  EXPECT_EQ(read->marker_line_by_section.at("section_a"), 0);
  // An exclusive end, also counted from 0. The final newline leaves an empty fifth piece, which
  // makes it 5 and not 4.
  EXPECT_EQ(read->section_end_by_section.at("section_a"), 5);
}

TEST(ReadVersionedBlocksTest, HeadingIdentityFailures) {
  EXPECT_EQ(ReadError(VersionedDoc("# Title\n\nbody text\n")),
            "heading_identity: missing or duplicate saved heading ID at line 1");
  EXPECT_EQ(ReadError(VersionedDoc(kMarked + "\n<!-- section-id: section_a -->\n# Again\n")),
            "heading_identity: missing or duplicate saved heading ID at line 7");
  EXPECT_EQ(ReadError(VersionedDoc("<!-- section-id: section_a -->\ntext\n# Title\n")),
            "heading_identity: missing or duplicate saved heading ID at line 3");
}

TEST(ReadVersionedBlocksTest, SectionsNestAndEndBeforeTheNextMarker) {
  const std::string text =
      "intro\n\n<!-- section-id: section_a -->\n# A\n\n<!--section-id:section_b-->\n## B\nb\n\n"
      "<!-- section-id: section_c -->\n# C\n";
  Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc(text));
  PLUVO_ASSERT_OK(read);
  ASSERT_EQ(read->blocks.size(), 5u);
  EXPECT_EQ(read->blocks[0].owner_section_id, "");  // before the first marked heading
  EXPECT_EQ(read->blocks[2].block_id, "section_b");
  EXPECT_EQ(read->blocks[2].parent_section_id, "section_a");
  EXPECT_EQ(read->blocks[3].owner_section_id, "section_b");
  // C has the same level as A, so it closes both A and B and has no parent.
  EXPECT_EQ(read->blocks[4].parent_section_id, "");
  EXPECT_EQ(read->section_end_by_section.at("section_a"), 9);  // the marker line of C
  EXPECT_EQ(read->section_end_by_section.at("section_b"), 9);
  // Eleven lines plus the empty piece after the last newline.
  EXPECT_EQ(read->section_end_by_section.at("section_c"), 12);
  EXPECT_EQ(read->marker_line_by_section.at("section_b"), 5);
}

TEST(ReadVersionedBlocksTest, Segmentation) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Shape> shapes;
  };
  const std::vector<Case> cases = {
      {"blank lines before a marker belong to no block",
       "para\nline two\n\n\n<!-- section-id: section_a -->\n# A\n",
       {{"paragraph", {1, 2}, false}, {"heading", {6, 6}, false}}},
      {"fenced code spans its fences",
       "```go\nx\n```\n\nafter\n",
       {{"code", {1, 3}, false}, {"paragraph", {5, 5}, false}}},
      {"empty fenced code", "```\n```\n", {{"code", {1, 2}, false}}},
      {"thematic break under a blank line",
       "a\n\n---\n\nb\n",
       {{"paragraph", {1, 1}, false}, {"hr", {3, 3}, false}, {"paragraph", {5, 5}, false}}},
      {"image alone", "![a](x.png)\n", {{"image", {1, 1}, false}}},
      {"image with text", "![a](x.png) and more\n", {{"paragraph", {1, 1}, false}}},
      {"html is read-only", "<div>\nx\n</div>\n", {{"html", {1, 3}, true}}},
      {"loose list with nested blocks",
       "- a\n\n- b\n",
       {{"list", {1, 3}, false},
        {"listItem", {1, 1}, true},
        {"paragraph", {1, 1}, true},
        {"listItem", {3, 3}, true},
        {"paragraph", {3, 3}, true}}},
      {"tight list items without paragraphs",
       "- a\n- b\n",
       {{"list", {1, 2}, false}, {"listItem", {1, 1}, true}, {"listItem", {2, 2}, true}}},
      {"quote with nested paragraph",
       "> a\n> b\n",
       {{"quote", {1, 2}, false}, {"paragraph", {1, 2}, true}}},
      {"table rows and cells",
       "| A |\n|---|\n| 1 |\n",
       {{"table", {1, 3}, false},
        {"tableCell", {1, 1}, true},
        {"tableCell", {1, 1}, true},
        {"tableRow", {3, 3}, true},
        {"tableCell", {3, 3}, true}}},
      {"link definitions belong to the block above",
       "para\n\n[x]: /u\n",
       {{"paragraph", {1, 3}, false}}},
      {"setext heading keeps its underline",
       "<!-- section-id: section_a -->\nTitle\n=====\n\nbody\n",
       {{"heading", {2, 3}, false}, {"paragraph", {5, 5}, false}}},
      {"carriage returns stay in their lines",
       "a\r\n\r\nb\r\n",
       {{"paragraph", {1, 1}, false}, {"paragraph", {3, 3}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc(c.text));
    PLUVO_ASSERT_OK(read);
    EXPECT_THAT(Shapes(*read), ::testing::ElementsAreArray(c.shapes));
  }
}

TEST(ReadVersionedBlocksTest, NestedBlocksLinkToTheirParents) {
  Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc("- a\n\n- b\n"));
  PLUVO_ASSERT_OK(read);
  const std::vector<DocumentBlock>& b = read->blocks;
  ASSERT_EQ(b.size(), 5u);
  // The blocks are the list, its first item, that item's paragraph, then the second item and its
  // paragraph. The list links to its items at 1 and 3, not to the paragraphs inside them.
  EXPECT_THAT(b[0].child_block_ids, ElementsAre(b[1].block_id, b[3].block_id));
  EXPECT_THAT(b[1].child_block_ids, ElementsAre(b[2].block_id));
  EXPECT_EQ(b[1].parent_block_id, b[0].block_id);
  EXPECT_EQ(b[2].parent_block_id, b[1].block_id);
  EXPECT_EQ(b[0].parent_block_id, "");
  EXPECT_EQ(b[0].markdown, "- a\n\n- b");
  EXPECT_EQ(b[2].markdown, "- a");  // whole source lines, markers included
}

TEST(ReadVersionedBlocksTest, ProvisionalIDsChangeWithTheVersion) {
  Result<VersionedBlocks> v1 = ReadVersionedBlocks(VersionedDoc("para\n", 1));
  Result<VersionedBlocks> v2 = ReadVersionedBlocks(VersionedDoc("para\n", 2));
  PLUVO_ASSERT_OK(v1);
  PLUVO_ASSERT_OK(v2);
  // The text is the same in both, so the version alone must change the id.
  EXPECT_NE(v1->blocks[0].block_id, v2->blocks[0].block_id);
  EXPECT_EQ(v1->blocks[0].block_id, ProvisionalBlockID("doc", 1, 0, "paragraph", 0));
  using namespace std::string_literals;
  // The fields are joined by NUL bytes and the first 20 hex digits of the hash are kept. The s
  // suffix keeps the NULs in the string. The literals are split where a digit follows a NUL, since
  // "\01" in one literal would be read as a single octal escape.
  EXPECT_EQ(ProvisionalBlockID("doc", 1, 0, "paragraph", 0),
            "block_" + crypto::Sha256Hex("doc\0"s
                                         "1\0"s
                                         "0\0"s
                                         "paragraph\0"s
                                         "0"s)
                           .substr(0, 20));
  // Numbers of several digits, and a negative one, are written as decimal text too.
  EXPECT_EQ(ProvisionalBlockID("ep-7", -3, 12, "heading", 345),
            "block_" + crypto::Sha256Hex("ep-7\0-3\0"s
                                         "12\0heading\0"s
                                         "345"s)
                           .substr(0, 20));
}

TEST(ReadVersionedBlocksTest, SavedIdentities) {
  const std::string text = kMarked + "\nmore\n";
  Result<VersionedBlocks> provisional = ReadVersionedBlocks(VersionedDoc(text));
  PLUVO_ASSERT_OK(provisional);
  std::vector<DocumentBlockIdentity> saved;
  for (const DocumentBlock& b : provisional->blocks) {
    // Headings take their id from the marker and have no place in the list.
    if (!b.section_id.empty()) continue;
    // The size is read before the push, so the ids are twenty times "a", then twenty times "b".
    saved.push_back({"block_" + std::string(20, static_cast<char>('a' + saved.size())), b.kind,
                     b.range, b.hash});
  }
  ASSERT_EQ(saved.size(), 2u);
  // Version 9 would change provisional ids, but the saved ones must come back as they were.
  Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc(text, 9, &saved));
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->blocks[1].block_id, saved[0].block_id);
  EXPECT_EQ(read->blocks[2].block_id, saved[1].block_id);
  EXPECT_EQ(read->index_by_id.at(saved[1].block_id), 2u);

  // An empty list is not the same as none: it says that the text has no such blocks, so both
  // paragraphs miss their identity.
  const std::vector<DocumentBlockIdentity> empty;
  EXPECT_EQ(ReadError(VersionedDoc(text, 1, &empty)),
            "block_identity: missing saved identity at line 6");  // the last miss
  std::vector<DocumentBlockIdentity> extra = saved;
  extra.push_back({"block_" + std::string(20, 'f'), "paragraph", {9, 9}, "x"});
  EXPECT_EQ(ReadError(VersionedDoc(text, 1, &extra)),
            "block_identity: saved identities do not match content");
}

TEST(ReadVersionedBlocksTest, MalformedIdentityLists) {
  const std::string good = "block_" + std::string(20, 'a');
  struct Case {
    const char* name;
    std::vector<DocumentBlockIdentity> identities;
    std::string error;
  };
  const std::string invalid = "block_identity: invalid or duplicate saved identity";
  // Each row breaks one rule of the list. The repeated id is given two different lines, so that
  // the id and not the location is what repeats. The row that starts at zero shows that ranges
  // count from 1.
  const std::vector<Case> cases = {
      {"malformed id", {{"block_XYZ", "paragraph", {1, 1}, "h"}}, invalid},
      {"19 digits", {{"block_" + std::string(19, 'a'), "paragraph", {1, 1}, "h"}}, invalid},
      {"33 digits", {{"block_" + std::string(33, 'a'), "paragraph", {1, 1}, "h"}}, invalid},
      {"upper-case digit",
       {{"block_" + std::string(19, 'a') + "A", "paragraph", {1, 1}, "h"}},
       invalid},
      {"other prefix", {{"blocc_" + std::string(20, 'a'), "paragraph", {1, 1}, "h"}}, invalid},
      {"trailing newline", {{good + "\n", "paragraph", {1, 1}, "h"}}, invalid},
      {"repeated id",
       {{good, "paragraph", {1, 1}, "h"}, {good, "paragraph", {2, 2}, "h"}},
       invalid},
      {"start at zero", {{good, "paragraph", {0, 1}, "h"}}, invalid},
      {"end before start", {{good, "paragraph", {3, 2}, "h"}}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity list is checked before the headings, so this text's missing marker is
    // never reached.
    EXPECT_EQ(ReadError(VersionedDoc("# no marker\n", 1, &c.identities)), c.error);
  }
}

// Saved identities with distinct ids for every block the text reads as, in reading order.
std::vector<DocumentBlockIdentity> NumberedIdentities(const std::string& text) {
  std::vector<DocumentBlockIdentity> saved;
  Result<VersionedBlocks> provisional = ReadVersionedBlocks(VersionedDoc(text));
  // This is not an ASSERT, because those return without a value and cannot be used in a function
  // that returns one; the next line leaves early instead.
  EXPECT_TRUE(provisional.ok()) << provisional.error().Message();
  if (!provisional.ok()) return saved;
  for (const DocumentBlock& b : provisional->blocks) {
    if (!b.section_id.empty()) continue;
    char id[32];
    // The count from 1 in lower-case hex, padded to 20 digits: the first id ends in 01 and the
    // tenth in 0a. With the prefix and the closing NUL it takes 27 of the 32 bytes.
    std::snprintf(id, sizeof id, "block_%020zx", saved.size() + 1);
    saved.push_back({id, b.kind, b.range, b.hash});
  }
  return saved;
}

TEST(ReadVersionedBlocksTest, BlocksSharingALocationTakeTheirIdentitiesInListOrder) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The header row and its cells are all tableCell blocks of line 1.
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
      {"list opening with a list", "- - a\n"},
      {"ordered item opening with a list", "1. - x\n"},
      {"quote opening with a quote", "> > a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DocumentBlockIdentity> saved = NumberedIdentities(c.text);
    Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc(c.text, 2, &saved));
    PLUVO_ASSERT_OK(read);
    // None of the texts has a heading, so each block has a saved identity and the indexes line up.
    ASSERT_EQ(read->blocks.size(), saved.size());
    for (size_t i = 0; i < saved.size(); ++i) {
      EXPECT_EQ(read->blocks[i].block_id, saved[i].block_id) << i;
      EXPECT_EQ(read->index_by_id.at(saved[i].block_id), i);
    }
    // The parent links follow the ids each block took.
    for (const DocumentBlock& b : read->blocks) {
      for (const std::string& child : b.child_block_ids) {
        // Goes from the child's id to its block and back to the parent, which fails if a link
        // still holds another id.
        EXPECT_EQ(read->blocks[read->index_by_id.at(child)].parent_block_id, b.block_id);
      }
    }
  }

  // One identity more at a shared location than the text has blocks there is a repeated
  // location; one fewer leaves a block without its identity.
  const std::string table = cases[0].text;
  // Index 0 is the table; 1 to 3 are the header row and its two cells, three tableCell blocks with
  // one location.
  std::vector<DocumentBlockIdentity> saved = NumberedIdentities(table);
  std::vector<DocumentBlockIdentity> repeated = saved;
  repeated.push_back(saved[1]);
  // A fresh id gets past the check for repeated ids, so the fourth identity for three blocks is
  // what fails.
  repeated.back().block_id = "block_" + std::string(20, 'f');
  EXPECT_EQ(ReadError(VersionedDoc(table, 2, &repeated)),
            "block_identity: repeated block location");
  std::vector<DocumentBlockIdentity> short_of_one = saved;
  short_of_one.erase(short_of_one.begin() + 2);
  EXPECT_EQ(ReadError(VersionedDoc(table, 2, &short_of_one)),
            "block_identity: missing saved identity at line 1");

  // Two identities of one paragraph's location: the second has no block to go to.
  const std::string good = "block_" + std::string(20, 'a');
  const std::vector<DocumentBlockIdentity> twice = {
      {good, "paragraph", {1, 1}, crypto::Sha256Hex("para")},
      {"block_" + std::string(20, 'b'), "paragraph", {1, 1}, crypto::Sha256Hex("para")}};
  EXPECT_EQ(ReadError(VersionedDoc("para\n", 2, &twice)),
            "block_identity: repeated block location");
  // The same surplus identity on a line without a block is reported as a mismatch, not as a
  // repeated location.
  const std::vector<DocumentBlockIdentity> elsewhere = {
      twice[0], {"block_" + std::string(20, 'b'), "paragraph", {3, 3}, crypto::Sha256Hex("para")}};
  EXPECT_EQ(ReadError(VersionedDoc("para\n", 2, &elsewhere)),
            "block_identity: saved identities do not match content");
}

TEST(ShortBlockTextTest, CollapsesAndCuts) {
  EXPECT_EQ(ShortBlockText(" a\n\tb  c "), "a b c");
  std::string chinese;
  // Three bytes in UTF-8, so a limit counted in bytes would cut far earlier than 160 characters.
  for (int i = 0; i < 200; ++i) chinese += "字";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "字";
  // The ellipsis comes on top of the 160 characters.
  EXPECT_EQ(ShortBlockText(chinese), expected + "…");
}

// Where the cut falls against runs of plain ASCII, spaces and multi-byte or invalid bytes:
// the ASCII runs are taken whole, so the edges of a run are where a count can slip.
TEST(ShortBlockTextTest, CutsAtTheHundredAndSixtiethCharacter) {
  // These put the character under test at place 160 or 161.
  const std::string a159(159, 'a');
  const std::string a160(160, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A space counts once more text follows it. With 159 letters before " b" the space is the 160th
  // character and stays before the ellipsis; with 160 it would be the 161st and is dropped.
  // Trailing spaces never cause an ellipsis. The three surrogate bytes count as three, which
  // leaves room for 157 letters, hence substr(2) of 159.
  const std::vector<Case> cases = {
      {"exactly full", a160, a160},
      {"exactly full, trailing space", a160 + "  \n", a160},
      {"one past", a160 + "b", a160 + "…"},
      {"one past after a space", a160 + " b", a160 + "…"},
      {"space is the last that fits", a159 + " b", a159 + " …"},
      {"full after a space", a159 + " ", a159},
      {"multi-byte is the last that fits", a159 + "字", a159 + "字"},
      {"multi-byte one past", a160 + "字", a160 + "…"},
      {"ASCII after multi-byte", "字" + a160, "字" + a159 + "…"},
      {"invalid byte counts as one", "\xff" + a159, "\xff" + a159},
      {"invalid byte one past", "\xff" + a160, "\xff" + a159 + "…"},
      {"no-break space collapses", "a\u00a0\u00a0b", "a b"},
      {"ideographic space collapses", "字\u3000\u3000字", "字 字"},
      {"wide runs around a space", "字字 字", "字字 字"},
      {"wide run one past", a159 + "字字", a159 + "字…"},
      {"wide run after a space at the edge", a159 + " 字", a159 + " …"},
      {"surrogate bytes count each", "\xed\xa0\x80" + a159, "\xed\xa0\x80" + a159.substr(2) + "…"},
      {"leading and control", "\x01\x7f x", "\x01\x7f x"},
      {"empty", "", ""},
      {"only spaces", " \t\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortBlockText(c.text), c.want);
  }
}

TEST(ReadVersionedBlocksTest, SummaryKeepsNoLineBreaks) {
  // The line break and the double space each become one space.
  Result<VersionedBlocks> read = ReadVersionedBlocks(VersionedDoc("one\ntwo  three\n"));
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->blocks[0].summary, "one two three");
}

}  // namespace
}  // namespace pluvo::markdownblocks
