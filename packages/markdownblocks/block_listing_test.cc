/*
 * Runs the listing on small Markdown documents built in memory and compares pages, refusals and
 * sizes. Helpers build the document and reduce a page to its kinds or an outcome to its message,
 * so that most checks are table rows. The byte budget tests work from both sides: a page that was
 * cut must fit, and the same page with one more block must not.
 */
#include "packages/markdownblocks/block_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two top-level sections; B, nested in A, holds a tight list of two items.
const std::string kListingSections =
    "<!-- section-id: section_a -->\n"  // 1
    "# A\n"                             // 2
    "\n"
    "intro para\n"  // 4
    "\n"
    "<!-- section-id: section_b -->\n"  // 6
    "## B\n"                            // 7
    "\n"
    "- one\n"  // 9
    "- two\n"  // 10
    "\n"
    "<!-- section-id: section_c -->\n"  // 12
    "# C\n"                             // 13
    "\n"
    "tail para";  // 15

// Version 4 is the default, so requests expecting 4 are current and the one expecting 3 is stale.
VersionedDocument ListingDoc(const std::string& content, int64_t version = 4) {
  return {.id = "doc", .version = version, .content = content};
}

// The blank line after each text makes it a paragraph of its own, and the number keeps the texts
// distinct.
std::string Paragraphs(int count, const std::string& text = "paragraph") {
  std::string out;
  for (int i = 0; i < count; ++i) out += text + " " + std::to_string(i) + "\n\n";
  return out;
}

std::vector<std::string> PageKinds(const DocumentBlocksOutput& page) {
  std::vector<std::string> out;
  for (const DocumentBlock& b : page.blocks) out.push_back(b.kind);
  return out;
}

// A request that wrongly succeeds yields "ok", which shows up as a plain mismatch against the
// expected message.
std::string ListError(const BlockListingRequest& request, const VersionedDocument& doc) {
  Result<DocumentBlocksOutput> page = ListVersionedBlocks(request, doc);
  return page.ok() ? "ok" : page.error().Message();
}

TEST(ListVersionedBlocksTest, PagesWithoutFilter) {
  // 60 blocks are more than the default page of 50 but below the maximum of 100, so both a cut
  // page and a full listing can be asked for.
  const std::string content = Paragraphs(60);
  const VersionedDocument doc = ListingDoc(content);
  struct Case {
    const char* name;
    BlockListingRequest request;
    size_t blocks;
    std::optional<int> next_offset;
    bool complete;
  };
  // The middle page starts at 20 and holds 15 blocks, so it continues at 35. The second page holds
  // the 10 left after 50 and has no continuation.
  const std::vector<Case> cases = {
      {"first page needs no version, limit 0 lists 50", {.document_id = "doc"}, 50, 50, false},
      {"second page", {.document_id = "doc", .expected_version = 4, .offset = 50}, 10, {}, true},
      {"exact limit", {.document_id = "doc", .limit = 60}, 60, {}, true},
      {"middle page",
       {.document_id = "doc", .expected_version = 4, .offset = 20, .limit = 15},
       15,
       35,
       false},
      {"offset past the end",
       {.document_id = "doc", .expected_version = 4, .offset = 500},
       0,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DocumentBlocksOutput> page = ListVersionedBlocks(c.request, doc);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(page->document_id, "doc");
    EXPECT_EQ(page->document_version, 4);
    // The total ignores the page bounds, so it is 60 even for the offset past the end.
    EXPECT_EQ(page->total, 60);
    EXPECT_EQ(page->blocks.size(), c.blocks);
    EXPECT_EQ(page->next_offset, c.next_offset);
    EXPECT_EQ(page->complete, c.complete);
    // Plain pages drop the Markdown as well, not just filtered ones.
    for (const DocumentBlock& b : page->blocks) EXPECT_TRUE(b.markdown.empty());
  }
}

TEST(ListVersionedBlocksTest, JSONOfAnEmptyLastPage) {
  // Offset 2 of 2 blocks is a valid request for an empty page. Its JSON must keep "blocks" as []
  // and leave "nextOffset" out.
  const std::string content = Paragraphs(2);
  Result<DocumentBlocksOutput> page = ListVersionedBlocks(
      {.document_id = "doc", .expected_version = 4, .offset = 2}, ListingDoc(content));
  PLUVO_ASSERT_OK(page);
  EXPECT_EQ(json::Marshal(*page),
            R"({"documentId":"doc","documentVersion":4,"blocks":[],"total":2,"complete":true})");
}

// The order of the checks is part of the contract, because a request with several faults reports
// only the first one.
TEST(ListVersionedBlocksTest, RefusalsInCheckOrder) {
  const VersionedDocument doc = ListingDoc(kListingSections);
  const std::string version_required = "expectedVersion is required for filtering or continuation";
  const std::string bad_hash =
      "invalid_filter: excludeHash must be a returned lowercase SHA-256 block hash";
  const std::string hash = crypto::Sha256Hex("x");
  std::string upper = hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    BlockListingRequest request;
    std::string error;
  };
  // Two rows break two rules at once to fix the order: the other document also has offset -1, and
  // the stale version also has limit 101. The "not hex" hash keeps its 64 characters, so only the
  // character check can refuse it.
  const std::vector<Case> cases = {
      {"another document", {.document_id = "other", .offset = -1}, "document_not_found"},
      {"continuation without version", {.document_id = "doc", .offset = 50}, version_required},
      {"empty filter without version",
       {.document_id = "doc", .filter = DocumentBlockFilter{}},
       version_required},
      {"stale version before pagination",
       {.document_id = "doc", .expected_version = 3, .limit = 101},
       "version_conflict: expectedVersion=3 currentVersion=4; read the current document again"},
      {"limit 101", {.document_id = "doc", .limit = 101}, "invalid_pagination"},
      {"limit -1", {.document_id = "doc", .limit = -1}, "invalid_pagination"},
      {"negative offset",
       {.document_id = "doc", .expected_version = 4, .offset = -1},
       "invalid_pagination"},
      {"upper-case excludeHash",
       {.document_id = "doc",
        .expected_version = 4,
        .filter = DocumentBlockFilter{.exclude_hash = upper}},
       bad_hash},
      {"63 characters",
       {.document_id = "doc",
        .expected_version = 4,
        .filter = DocumentBlockFilter{.exclude_hash = hash.substr(1)}},
       bad_hash},
      {"not hex",
       {.document_id = "doc",
        .expected_version = 4,
        .filter = DocumentBlockFilter{.exclude_hash = "g" + hash.substr(1)}},
       bad_hash},
      {"unknown section", {.document_id = "doc", .section_id = "section_x"}, "section_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListError(c.request, doc), c.error);
  }
}

TEST(ListVersionedBlocksTest, BlockThatIsNoSectionHeadingIsNoSection) {
  const VersionedDocument doc = ListingDoc(kListingSections);
  // Block ids are read from a listing first, so the test need not know how an unmarked paragraph
  // gets its id.
  Result<DocumentBlocksOutput> all = ListVersionedBlocks({.document_id = "doc"}, doc);
  PLUVO_ASSERT_OK(all);
  // Guards the index: the id used below must be that of "intro para", which exists but opens no
  // section.
  ASSERT_EQ(all->blocks[1].kind, "paragraph");
  EXPECT_EQ(ListError({.document_id = "doc", .section_id = all->blocks[1].block_id}, doc),
            "section_not_found");
}

TEST(ListVersionedBlocksTest, SectionRangeHoldsSubSectionsAndNestedBlocks) {
  const VersionedDocument doc = ListingDoc(kListingSections);
  struct Case {
    std::string section;
    std::vector<std::string> kinds;
  };
  // Section A runs up to the marker of C, so it takes in B with its list and items. B, the deeper
  // heading, ends there too, and C runs to the end of the document.
  const std::vector<Case> cases = {
      {"section_a", {"heading", "paragraph", "heading", "list", "listItem", "listItem"}},
      {"section_b", {"heading", "list", "listItem", "listItem"}},
      {"section_c", {"heading", "paragraph"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Result<DocumentBlocksOutput> page =
        ListVersionedBlocks({.document_id = "doc", .section_id = c.section}, doc);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(PageKinds(*page), c.kinds);
    // A marked heading has the section id as its block id, and it comes first in its own section.
    EXPECT_EQ(page->blocks.front().block_id, c.section);
    EXPECT_TRUE(page->complete);
  }
}

TEST(ListVersionedBlocksTest, FiltersCombine) {
  const VersionedDocument doc = ListingDoc(kListingSections);
  // Works because a block's hash is the SHA-256 of its Markdown, here the paragraph text without
  // its line feed.
  const std::string intro_hash = crypto::Sha256Hex("intro para");
  struct Case {
    const char* name;
    DocumentBlockFilter filter;
    std::vector<std::string> kinds;
  };
  // The prefix "## " finds B alone, as "# A" has a space where the second "#" would be. "two" is
  // found twice, in the list as a whole and in its second item.
  const std::vector<Case> cases = {
      {"empty filter passes everything",
       {},
       {"heading", "paragraph", "heading", "list", "listItem", "listItem", "heading", "paragraph"}},
      {"kind", {.kind = "paragraph"}, {"paragraph", "paragraph"}},
      {"prefix of the whole Markdown", {.markdown_prefix = "## "}, {"heading"}},
      {"prefix is case-sensitive", {.markdown_prefix = "Intro"}, {}},
      {"contains, nested blocks included", {.markdown_contains = "two"}, {"list", "listItem"}},
      {"excluded hash", {.kind = "paragraph", .exclude_hash = intro_hash}, {"paragraph"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DocumentBlocksOutput> page =
        ListVersionedBlocks({.document_id = "doc", .expected_version = 4, .filter = c.filter}, doc);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(PageKinds(*page), c.kinds);
    // The total counts the blocks that pass the filter, not the 8 in the document.
    EXPECT_EQ(page->total, static_cast<int>(c.kinds.size()));
  }
}

TEST(ListVersionedBlocksTest, FilteredPageStaysWithinTheByteBudget) {
  // Summaries of 160 Chinese characters make each record about 700 bytes.
  std::string scene;
  // Gives 200 characters of three UTF-8 bytes each, more than a summary holds, so the summaries
  // reach their full length.
  for (int i = 0; i < 100; ++i) scene += "镜头";
  const std::string content = Paragraphs(40, scene);
  const VersionedDocument doc = ListingDoc(content);
  // The empty filter passes every block but still switches the byte budget on. Starting at 3 shows
  // that the next offset counts from the start of the list, not of the page.
  Result<DocumentBlocksOutput> page = ListVersionedBlocks(
      {.document_id = "doc", .expected_version = 4, .filter = DocumentBlockFilter{}, .offset = 3},
      doc);
  PLUVO_ASSERT_OK(page);
  ASSERT_GT(page->blocks.size(), 0u);
  // 37 blocks remain after offset 3, and fewer than that proves that the bytes cut the page, since
  // the default limit of 50 would have let them all in.
  ASSERT_LT(page->blocks.size(), 37u);
  EXPECT_LE(json::Marshal(*page).size(), kFilteredBlockPageBytes);
  const int next = 3 + static_cast<int>(page->blocks.size());
  EXPECT_EQ(page->next_offset, next);
  EXPECT_FALSE(page->complete);

  // One more block would not have fitted.
  DocumentBlocksOutput grown = *page;
  // An empty filter keeps the same blocks in the same order as none, so this plain request fetches
  // exactly the block that the filtered page stopped before.
  Result<DocumentBlocksOutput> rest = ListVersionedBlocks(
      {.document_id = "doc", .expected_version = 4, .offset = next, .limit = 1}, doc);
  PLUVO_ASSERT_OK(rest);
  grown.blocks.push_back(rest->blocks.front());
  // Moved on by one to build the page that the listing itself measured and turned down.
  grown.next_offset = next + 1;
  EXPECT_GT(json::Marshal(grown).size(), kFilteredBlockPageBytes);

  // Without a filter the page is not cut.
  Result<DocumentBlocksOutput> plain =
      ListVersionedBlocks({.document_id = "doc", .expected_version = 4, .offset = 3}, doc);
  PLUVO_ASSERT_OK(plain);
  // The same request without the filter returns all 37, so the cut above came from the budget
  // alone.
  EXPECT_EQ(plain->blocks.size(), 37u);
}

// Covers a single record above the budget: refused when it would come first on the page, and left
// for the next page when a smaller block comes before it.
TEST(ListVersionedBlocksTest, FilteredBlockLargerThanTheBudgetAlone) {
  std::string content = "first\n\n";
  // The 700 items make the list's record too large even though its Markdown is cleared before
  // measuring.
  for (int i = 0; i < 700; ++i) content += "- item " + std::to_string(i) + "\n";
  const VersionedDocument doc = ListingDoc(content, 9);
  // A listing without a filter has no byte budget, so it can return the large list and with it the
  // id that the message must name.
  Result<DocumentBlocksOutput> all = ListVersionedBlocks({.document_id = "doc"}, doc);
  PLUVO_ASSERT_OK(all);
  const std::string list_id = all->blocks[1].block_id;

  // With the kind filter the list is the first kept block, so nothing fits before it and the
  // request is refused instead of returning an empty page.
  EXPECT_EQ(ListError({.document_id = "doc",
                       .expected_version = 9,
                       .filter = DocumentBlockFilter{.kind = "list"}},
                      doc),
            "block_result_too_large: blockId=" + list_id +
                " exceeds 16384 bytes; use get_document_block at documentVersion=9");
  // A page that fits before the large block stops there.
  Result<DocumentBlocksOutput> page = ListVersionedBlocks(
      {.document_id = "doc", .expected_version = 9, .filter = DocumentBlockFilter{}}, doc);
  PLUVO_ASSERT_OK(page);
  EXPECT_THAT(PageKinds(*page), ElementsAre("paragraph"));
  // The list is at offset 1, so a filtered request continuing there would meet the refusal above.
  EXPECT_EQ(page->next_offset, 1);
}

}  // namespace
}  // namespace pluvo::markdownblocks
