/*
 * Runs EditVersionedBlock on one small document with three marked sections and checks the exact
 * text, start line and removed ids it returns. The fixture reads that document once for valid ids
 * and hashes, and On turns them into a request that each test completes or spoils. The last test
 * goes a step further and saves the edited text through ReconcileBlockIdentities, to show that ids
 * survive the save.
 */
#include "packages/markdownblocks/block_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/block_identities.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;

const std::string kSections =
    "<!-- section-id: section_a -->\n"
    "# A\n"
    "\n"
    "intro para\n"
    "\n"
    "<!-- section-id: section_b -->\n"
    "## B\n"
    "\n"
    "- one\n"
    "- two\n"
    "\n"
    "<!-- section-id: section_c -->\n"
    "# C\n"
    "\n"
    "tail para";

VersionedDocument Doc(const std::string& content) {
  return {.id = "doc", .version = 2, .content = content};
}

// The blocks of the fixture, read once per test.
class EditVersionedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<VersionedBlocks> read = ReadVersionedBlocks(Doc(kSections));
    PLUVO_ASSERT_OK(read);
    // Copied into the fixture because the read result ends with SetUp.
    for (const DocumentBlock& b : read->blocks) blocks_.push_back(b);
  }
  // The n-th block of the flat list (0: heading A, 1: intro, 2: heading B, 3: list,
  // 4 and 5: its items, 6: heading C, 7: tail).
  const DocumentBlock& Block(int n) const { return blocks_[static_cast<size_t>(n)]; }
  // Fills in a correct id and hash and leaves position, scope and block to the test. The edit
  // reads the document anew, so this relies on a second read of the same text giving the same ids
  // and hashes.
  VersionedBlockEditRequest On(int n, std::string operation) const {
    return {.operation = std::move(operation),
            .block_id = Block(n).block_id,
            .expected_hash = Block(n).hash,
            .document = Doc(kSections)};
  }
  // Returns "ok" on success, so an edit that wrongly goes through shows up as a plain text
  // mismatch.
  static std::string EditError(const VersionedBlockEditRequest& request) {
    Result<VersionedBlockEditResult> out = EditVersionedBlock(request);
    return out.ok() ? "ok" : out.error().Message();
  }

  std::vector<DocumentBlock> blocks_;
};

TEST_F(EditVersionedBlockTest, UpdateReplacesTheBlockLines) {
  VersionedBlockEditRequest edit = On(1, "update");
  // The expected text has neither the carriage return nor the extra line break, so the new block
  // must be cleaned up before it replaces the line.
  edit.block.markdown = "new intro\r\n";
  Result<VersionedBlockEditResult> out = EditVersionedBlock(edit);
  PLUVO_ASSERT_OK(out);
  std::string expected = kSections;
  expected.replace(expected.find("intro para"), 10, "new intro");
  EXPECT_EQ(out->markdown, expected);
  EXPECT_EQ(out->start_line, 4);
  EXPECT_TRUE(out->removed_block_ids.empty());
}

TEST_F(EditVersionedBlockTest, UpdatingAHeading) {
  VersionedBlockEditRequest to_heading = On(6, "update");
  to_heading.block = {.kind = "heading", .level = 1, .text = "C renamed"};
  Result<VersionedBlockEditResult> kept = EditVersionedBlock(to_heading);
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->markdown.substr(kept->markdown.find("<!-- section-id: section_c")),
            "<!-- section-id: section_c -->\n# C renamed\n\ntail para");
  EXPECT_EQ(kept->start_line, 13);

  // A heading that becomes a paragraph takes its marker with it.
  VersionedBlockEditRequest to_paragraph = On(6, "update");
  to_paragraph.block.markdown = "no longer a heading";
  Result<VersionedBlockEditResult> dropped = EditVersionedBlock(to_paragraph);
  PLUVO_ASSERT_OK(dropped);
  EXPECT_EQ(dropped->markdown.substr(dropped->markdown.find("- two")),
            "- two\n\nno longer a heading\n\ntail para");
  // One line earlier than in the case above, because the marker is now part of the replaced span.
  EXPECT_EQ(dropped->start_line, 12);
}

TEST_F(EditVersionedBlockTest, Inserts) {
  VersionedBlockEditRequest after_last = On(7, "insert");
  after_last.position = "after";
  after_last.block.markdown = "appended";
  Result<VersionedBlockEditResult> appended = EditVersionedBlock(after_last);
  PLUVO_ASSERT_OK(appended);
  // The inserted text is a blank line, the block and another blank line; that last empty line is
  // what gives the trailing line break.
  EXPECT_EQ(appended->markdown, kSections + "\n\nappended\n");
  EXPECT_EQ(appended->start_line, 16);

  // Before a heading means above its marker: the block joins the previous section.
  VersionedBlockEditRequest before_heading = On(6, "insert");
  before_heading.position = "before";
  before_heading.block.markdown = "closing words";
  Result<VersionedBlockEditResult> before = EditVersionedBlock(before_heading);
  PLUVO_ASSERT_OK(before);
  EXPECT_EQ(before->markdown.substr(before->markdown.find("- two")),
            "- two\n\n\nclosing words\n\n<!-- section-id: section_c -->\n# C\n\ntail para");
  // Points at the added blank line, not at the block, which starts one line further down.
  EXPECT_EQ(before->start_line, 12);

  for (const char* blank : {"", "\n \n\t"}) {
    // Prints the whitespace in escaped form, so the trace tells the two cases apart.
    SCOPED_TRACE(testing::PrintToString(blank));
    VersionedBlockEditRequest start{.operation = "insert",
                                    .position = "start",
                                    .document = Doc(blank),
                                    .block = {.markdown = "first"}};
    Result<VersionedBlockEditResult> first = EditVersionedBlock(start);
    PLUVO_ASSERT_OK(first);
    // The old whitespace is kept after the new block. Even the empty document counts as one empty
    // line, hence the second line break at the end.
    EXPECT_EQ(first->markdown, "\nfirst\n\n" + std::string(blank));
    EXPECT_EQ(first->start_line, 1);
    // Without an anchor only "start" is accepted, even when the document is empty.
    start.position = "before";
    EXPECT_EQ(EditError(start), "invalid_anchor: start without anchor requires an empty document");
  }
  VersionedBlockEditRequest not_empty{.operation = "insert",
                                      .position = "start",
                                      .document = Doc(kSections),
                                      .block = {.markdown = "first"}};
  EXPECT_EQ(EditError(not_empty),
            "invalid_anchor: start without anchor requires an empty document");
}

TEST_F(EditVersionedBlockTest, DeletingAHeadingNeedsAScope) {
  VersionedBlockEditRequest no_scope = On(2, "delete");
  EXPECT_EQ(EditError(no_scope), "invalid_scope: heading deletion requires node or section");
  // An unknown scope is refused just like a missing one; there is no default.
  no_scope.scope = "tree";
  EXPECT_EQ(EditError(no_scope), "invalid_scope: heading deletion requires node or section");

  VersionedBlockEditRequest node = On(2, "delete");
  node.scope = "node";
  Result<VersionedBlockEditResult> heading_only = EditVersionedBlock(node);
  PLUVO_ASSERT_OK(heading_only);
  EXPECT_THAT(heading_only->removed_block_ids, ElementsAre("section_b"));
  EXPECT_EQ(heading_only->markdown.substr(heading_only->markdown.find("intro para")),
            "intro para\n\n\n- one\n- two\n\n<!-- section-id: section_c -->\n# C\n\ntail para");
  EXPECT_EQ(heading_only->start_line, 6);

  VersionedBlockEditRequest section = On(0, "delete");
  section.scope = "section";
  Result<VersionedBlockEditResult> subtree = EditVersionedBlock(section);
  PLUVO_ASSERT_OK(subtree);
  // Section A runs until the next heading of its own level, so the deeper section B and its list
  // go too. The ids come in reading order, each list before its items.
  EXPECT_THAT(subtree->removed_block_ids,
              ElementsAre("section_a", Block(1).block_id, "section_b", Block(3).block_id,
                          Block(4).block_id, Block(5).block_id));
  EXPECT_EQ(subtree->markdown, "<!-- section-id: section_c -->\n# C\n\ntail para");
  EXPECT_EQ(subtree->start_line, 1);
}

TEST_F(EditVersionedBlockTest, DeletingAPlainBlock) {
  VersionedBlockEditRequest del = On(3, "delete");
  Result<VersionedBlockEditResult> out = EditVersionedBlock(del);
  PLUVO_ASSERT_OK(out);
  // Deleting the list reports its two items as well, since their lines lie inside its range.
  EXPECT_THAT(out->removed_block_ids,
              ElementsAre(Block(3).block_id, Block(4).block_id, Block(5).block_id));
  EXPECT_EQ(out->markdown.find("- one"), std::string::npos);
  // The same request worked without a scope; setting one on a block that is not a heading is
  // refused.
  del.scope = "node";
  EXPECT_EQ(EditError(del), "invalid_scope: only headings accept scope");
}

TEST_F(EditVersionedBlockTest, Refusals) {
  struct Case {
    const char* name;
    VersionedBlockEditRequest request;
    std::string error;
  };
  VersionedBlockEditRequest stale = On(1, "update");
  // A real hash, but of another block, so the comparison itself is tested and not just a missing
  // value.
  stale.expected_hash = Block(7).hash;
  stale.block.markdown = "x";
  VersionedBlockEditRequest no_hash = On(1, "update");
  no_hash.expected_hash.clear();
  VersionedBlockEditRequest unknown = On(1, "update");
  // The lookup by id comes before the hash check, so the hash left from block 1 plays no part.
  unknown.block_id = "block_00000000000000000000";
  // A list item with its correct hash: it is refused for being nested, not for a conflict.
  VersionedBlockEditRequest nested = On(4, "update");
  VersionedBlockEditRequest two_blocks = On(1, "update");
  two_blocks.block.markdown = "a\n\nb";
  // Target, hash and block are all valid here, so the operation name is the only reason left to
  // refuse.
  VersionedBlockEditRequest bad_operation = On(1, "replace");
  bad_operation.block.markdown = "x";
  VersionedBlockEditRequest bad_position = On(1, "insert");
  // "start" belongs to inserts without an anchor; next to an anchor it is no valid position.
  bad_position.position = "start";
  bad_position.block.markdown = "x";
  const std::vector<Case> cases = {
      {"stale hash", stale, "block_conflict: read the current version and hash before editing"},
      {"missing hash", no_hash, "block_conflict: read the current version and hash before editing"},
      {"unknown block", unknown, "block_not_found"},
      {"nested block", nested, "read_only_block: edit the complete parent container"},
      {"not one block", two_blocks, "invalid_block: exactly one block is required"},
      {"operation", bad_operation, "invalid_operation"},
      {"position", bad_position, "invalid_position: use before or after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EditError(c.request), c.error);
  }
}

// What the caller does next: the new text saved with the same edit keeps the ids of the
// blocks around it, and the updated block is the first block at or after the start line.
TEST_F(EditVersionedBlockTest, SavedEditReconcilesAndKeepsTheTargetID) {
  Result<std::vector<DocumentBlockIdentity>> stored = SnapshotBlockIdentities(Doc(kSections));
  PLUVO_ASSERT_OK(stored);
  VersionedDocument base = Doc(kSections);
  // The document holds only a pointer to the list, so stored must outlive base and the copy of it
  // in the request.
  base.block_identities = &*stored;

  VersionedBlockEditRequest edit{.operation = "update",
                                 .block_id = Block(1).block_id,
                                 .expected_hash = Block(1).hash,
                                 .document = base,
                                 .block = {.markdown = "rewritten intro"}};
  Result<VersionedBlockEditResult> out = EditVersionedBlock(edit);
  PLUVO_ASSERT_OK(out);
  VersionedDocument next{.id = "doc", .version = 3, .content = out->markdown};
  // This description is what keeps the id of the rewritten block. Without it blocks are matched by
  // kind and hash, and the changed intro would match nothing and get a fresh id.
  DocumentBlockEdit described{.operation = "update", .block_id = edit.block_id};
  Result<std::vector<DocumentBlockIdentity>> saved =
      ReconcileBlockIdentities(base, next, &described);
  PLUVO_ASSERT_OK(saved);
  next.block_identities = &*saved;
  Result<VersionedBlocks> read = ReadVersionedBlocks(next);
  PLUVO_ASSERT_OK(read);
  const DocumentBlock* written = nullptr;
  for (const DocumentBlock& b : read->blocks) {
    if (b.parent_block_id.empty() && b.range.start_line >= out->start_line) {
      written = &b;
      break;
    }
  }
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->markdown, "rewritten intro");
  EXPECT_EQ(written->block_id, Block(1).block_id);
  // The two lists are indexed differently: identities leave out blocks with a section id, so
  // without headings A and B the list is entry 1 there but block 3 in the read.
  EXPECT_EQ(read->blocks[3].block_id, stored->at(1).block_id);  // the list kept its id
}

}  // namespace
}  // namespace pluvo::markdownblocks
