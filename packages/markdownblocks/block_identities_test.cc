/*
 * Checks that block ids survive saves where they should and are renewed where they should not. A
 * test saves a text as a new document, takes the ids it got, saves an edited text over it and
 * compares the two lists by index or by first line. Fresh ids are random, so expectations are
 * equal, not equal, or a pattern of digits rather than fixed values. Lists run in reading order
 * with a parent before its nested blocks, and headings that carry a section id have no entry,
 * which is what the fixed indexes rely on. Later tests work on blocks already read and compare
 * them with a new read of the same text.
 */
#include "packages/markdownblocks/block_identities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Not;

// A stored version: its text and, once saved, its identity list.
struct Version {
  std::string content;
  // No value and an empty list differ: without a value the version counts as never saved with a
  // list, while an empty vector is a saved list that lacks an entry for each block of the text.
  std::optional<std::vector<DocumentBlockIdentity>> identities;
  // The result points at this object's own identities, so the Version must live as long as the
  // view is used. A temporary Version is enough when the view is consumed in the same full
  // expression, as in Save.
  VersionedDocument View(int64_t version = 1) const {
    return {.id = "doc",
            .version = version,
            .content = content,
            .block_identities = identities ? &*identities : nullptr};
  }
};

Result<std::vector<DocumentBlockIdentity>> Save(const Version& previous, const std::string& next,
                                                const DocumentBlockEdit* edit = nullptr) {
  // The next text goes in without a list, so whatever ids come back were carried over from
  // previous or newly made.
  return ReconcileBlockIdentities(previous.View(1), Version{next, std::nullopt}.View(2), edit);
}

// Taking the edit by reference lets a test pass a temporary built in the call; it lives until the
// call has returned.
Result<std::vector<DocumentBlockIdentity>> Save(const Version& previous, const std::string& next,
                                                const DocumentBlockEdit& edit) {
  return Save(previous, next, &edit);
}

// Creates a document and returns it as saved.
Version Created(const std::string& content) {
  // A default VersionedDocument has an empty id, which marks the document as new, so nothing is
  // matched.
  Result<std::vector<DocumentBlockIdentity>> ids =
      ReconcileBlockIdentities(VersionedDocument{}, Version{content, std::nullopt}.View());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one. After a failure the caller gets an empty list.
  EXPECT_TRUE(ids.ok()) << ids.error().Message();
  return {content, ids.ok() ? *ids : std::vector<DocumentBlockIdentity>{}};
}

std::string SaveError(const Version& previous, const std::string& next,
                      const DocumentBlockEdit& edit) {
  // A save that succeeds yields "ok", so a test that expects an error message fails with a
  // readable difference instead of reading an error that is not there.
  Result<std::vector<DocumentBlockIdentity>> out = Save(previous, next, &edit);
  return out.ok() ? "ok" : out.error().Message();
}

// Block id by the first line of the block.
std::map<int, std::string> IDsByLine(const std::vector<DocumentBlockIdentity>& ids) {
  std::map<int, std::string> out;
  // emplace keeps the first entry for a line. A parent precedes its nested blocks, so for "- item"
  // the map holds the list's id and not that of the item starting on the same line.
  for (const DocumentBlockIdentity& id : ids) out.emplace(id.range.start_line, id.block_id);
  return out;
}

std::vector<std::string> Kinds(const std::vector<DocumentBlockIdentity>& ids) {
  std::vector<std::string> out;
  for (const DocumentBlockIdentity& id : ids) out.push_back(id.kind);
  return out;
}

// The marker takes a line of its own, so the heading after it starts one line lower than the
// marker.
const std::string kMarker = "<!-- section-id: section_a -->\n";

TEST(ReconcileBlockIdentitiesTest, CreationGivesFreshIDsToEveryBlockButTopLevelHeadings) {
  std::string content = kMarker + "# Title\n\nintro\n\n- one\n- two\n\n> quoted\n";
  Version created = Created(content);
  ASSERT_TRUE(created.identities);
  // The heading is absent because its section id identifies it. The items of this tight list have
  // no paragraph entry, while the quote does list the paragraph inside it.
  EXPECT_THAT(Kinds(*created.identities),
              ElementsAre("paragraph", "list", "listItem", "listItem", "quote", "paragraph"));
  std::set<std::string> distinct;
  for (const DocumentBlockIdentity& id : *created.identities) {
    EXPECT_THAT(id.block_id, MatchesRegex("block_[0-9a-f]{32}"));
    distinct.insert(id.block_id);
  }
  EXPECT_EQ(distinct.size(), created.identities->size());
  // The list reads back as the document's saved identities.
  PLUVO_EXPECT_OK(ReadVersionedBlocks(created.View()));
  // The hash covers the block's text without its line end. Lines count from 1 and include the
  // marker: marker 1, heading 2, blank 3, so "intro" is at {4, 4}.
  EXPECT_EQ(created.identities->front().hash, crypto::Sha256Hex("intro"));
  EXPECT_EQ(created.identities->front().range, (DocumentLineRange{4, 4}));
}

TEST(ReconcileBlockIdentitiesTest, NestedBlocksSharingTheirLinesReadBackAndKeepTheirIDs) {
  struct Case {
    const char* name;
    std::string nested;  // nested blocks of one kind, lines and hash
  };
  const std::vector<Case> cases = {
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
      {"list opening with a list", "- - a\n"},
      {"ordered item opening with a list", "1. - x\n"},
      {"quote opening with a quote", "> > a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank line ends the nested group, and "after" becomes the last top-level paragraph,
    // which the insert further down uses as its anchor.
    Version v = Created(c.nested + "\nafter\n");
    ASSERT_TRUE(v.identities);
    Result<VersionedBlocks> read = ReadVersionedBlocks(v.View());
    PLUVO_ASSERT_OK(read);
    // These texts have no headings, so the blocks read and the saved entries line up one to one.
    // The loop indexes both by the same number and needs equal sizes.
    ASSERT_EQ(read->blocks.size(), v.identities->size());
    for (size_t i = 0; i < read->blocks.size(); ++i) {
      EXPECT_EQ(read->blocks[i].block_id, (*v.identities)[i].block_id) << i;
    }

    Result<std::vector<DocumentBlockIdentity>> same = Save(v, v.content);
    PLUVO_ASSERT_OK(same);
    // Whole entries are compared here, so kind, lines and hash must come back unchanged along with
    // the ids.
    EXPECT_EQ(*same, *v.identities);

    // An insert after the last paragraph carries the nested group whole.
    const std::string next = v.content + "\nnew\n";
    Result<std::vector<DocumentBlockIdentity>> inserted = Save(
        v, next,
        DocumentBlockEdit{
            .operation = "insert", .block_id = v.identities->back().block_id, .position = "after"});
    PLUVO_ASSERT_OK(inserted);
    // One new paragraph adds one entry. The size must be settled first, since std::equal below
    // reads as many entries from inserted as the old list has.
    ASSERT_EQ(inserted->size(), v.identities->size() + 1);
    EXPECT_TRUE(std::equal(v.identities->begin(), v.identities->end(), inserted->begin()));
    PLUVO_EXPECT_OK(ReadVersionedBlocks(Version{next, *inserted}.View(2)));
  }
}

TEST(ReconcileBlockIdentitiesTest, WithoutEditMatchesByContent) {
  Version v = Created("first\n\nsecond\n\n- item\n");
  std::map<int, std::string> was = IDsByLine(*v.identities);

  Result<std::vector<DocumentBlockIdentity>> same = Save(v, v.content);
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(*same, *v.identities);

  // Swapped distinct paragraphs keep their ids wherever they went.
  Result<std::vector<DocumentBlockIdentity>> swapped = Save(v, "second\n\nfirst\n\n- item\n");
  PLUVO_ASSERT_OK(swapped);
  std::map<int, std::string> now = IDsByLine(*swapped);
  EXPECT_EQ(now[1], was[3]);
  EXPECT_EQ(now[3], was[1]);
  EXPECT_EQ(now[5], was[5]);  // the list with its item
  EXPECT_EQ((*swapped)[3].block_id, (*v.identities)[3].block_id);

  // Two identical paragraphs cannot be told apart once anything changes.
  Version twins = Created("same\n\nsame\n\nother\n");
  Result<std::vector<DocumentBlockIdentity>> edited = Save(twins, "same\n\nsame\n\nchanged\n");
  PLUVO_ASSERT_OK(edited);
  // The third entry is renewed for a different reason than the twins: its text changed, and no
  // edit was given to tie the new text to the old block.
  for (size_t i = 0; i < edited->size(); ++i) {
    EXPECT_NE((*edited)[i].block_id, (*twins.identities)[i].block_id) << i;
  }
}

TEST(ReconcileBlockIdentitiesTest, SingleUpdateKeepsTheTargetID) {
  Version v = Created("alpha\n\nbeta\n\ngamma\n");
  const std::string target = (*v.identities)[1].block_id;
  DocumentBlockEdit update{.operation = "update", .block_id = target};

  Result<std::vector<DocumentBlockIdentity>> word =
      Save(v, "alpha\n\nbeta two\n\ngamma\n", &update);
  PLUVO_ASSERT_OK(word);
  // The new text leaves the first lines at 1, 3 and 5, so comparing the maps covers the target and
  // both neighbours.
  EXPECT_EQ(IDsByLine(*word), IDsByLine(*v.identities));

  // Turned into a list: the list keeps the id, its items are new.
  Result<std::vector<DocumentBlockIdentity>> list =
      Save(v, "alpha\n\n- b1\n- b2\n\ngamma\n", &update);
  PLUVO_ASSERT_OK(list);
  ASSERT_THAT(Kinds(*list), ElementsAre("paragraph", "list", "listItem", "listItem", "paragraph"));
  EXPECT_EQ((*list)[1].block_id, target);
  EXPECT_EQ((*list)[0].block_id, (*v.identities)[0].block_id);
  // Index 1 of the old list is the target itself: the first item must not take the id that the
  // list around it keeps.
  EXPECT_NE((*list)[2].block_id, (*v.identities)[1].block_id);
  // The two items add two entries, so "gamma" moves from index 2 to index 4 with its id.
  EXPECT_EQ((*list)[4].block_id, (*v.identities)[2].block_id);

  // An update puts one top-level block in place of one. Here three blocks become four, so the
  // target can no longer be matched to a single block and the save is refused.
  EXPECT_EQ(SaveError(v, "alpha\n\nbeta\n\nsplit\n\ngamma\n", update),
            "invalid_block: edit merges or splits adjacent blocks");
  EXPECT_EQ(SaveError(v, "ALPHA\n\nbeta two\n\ngamma\n", update),
            "invalid_block: edit changes preceding blocks");
  EXPECT_EQ(SaveError(v, "alpha\n\nbeta two\n\nGAMMA\n", update),
            "invalid_block: edit changes following blocks");
}

TEST(ReconcileBlockIdentitiesTest, UpdateOfAListItemRenewsTheNestedBlocksOnly) {
  Version v = Created("- one\n- two\n");
  // Entry 0 is the list, so the update targets the top-level block; entries 1 and 2 are its items.
  DocumentBlockEdit update{.operation = "update", .block_id = (*v.identities)[0].block_id};
  Result<std::vector<DocumentBlockIdentity>> out = Save(v, "- one\n- deux\n", &update);
  PLUVO_ASSERT_OK(out);
  ASSERT_EQ(out->size(), v.identities->size());
  EXPECT_EQ((*out)[0].block_id, (*v.identities)[0].block_id);
  // The item "- one" reads the same as before and still gets a new id: after this update the
  // list's own id is carried over, not the ids nested in it.
  for (size_t i = 1; i < out->size(); ++i) {
    EXPECT_NE((*out)[i].block_id, (*v.identities)[i].block_id) << i;
  }
}

TEST(ReconcileBlockIdentitiesTest, InsertAndDelete) {
  Version v = Created("alpha\n\nbeta\n");
  const std::string last = (*v.identities)[1].block_id;

  DocumentBlockEdit after{.operation = "insert", .block_id = last, .position = "after"};
  Result<std::vector<DocumentBlockIdentity>> inserted = Save(v, "alpha\n\nbeta\n\ngamma\n", &after);
  PLUVO_ASSERT_OK(inserted);
  ASSERT_EQ(inserted->size(), 3u);
  EXPECT_EQ((*inserted)[0].block_id, (*v.identities)[0].block_id);
  EXPECT_EQ((*inserted)[1].block_id, last);
  EXPECT_THAT((*inserted)[2].block_id,
              Not(::testing::AnyOf((*v.identities)[0].block_id, std::string(last))));
  // With "after", the anchor belongs to the part before the insertion, so changing "beta" itself
  // counts as a change to preceding blocks. With "before", the same change falls on the following
  // side.
  EXPECT_EQ(SaveError(v, "alpha\n\nBETA\n\ngamma\n", after),
            "invalid_block: edit changes preceding blocks");
  DocumentBlockEdit before{.operation = "insert", .block_id = last, .position = "before"};
  EXPECT_EQ(SaveError(v, "alpha\n\nnew\n\nBETA\n", before),
            "invalid_block: edit changes following blocks");

  // An empty document has no block to anchor to, so this insert names none.
  DocumentBlockEdit start{.operation = "insert", .position = "start"};
  Version empty = Created("");
  EXPECT_THAT(Save(empty, "first\n", &start), testsupport::IsOkAndHolds(::testing::SizeIs(1)));

  // Four ways to name no usable place: an unknown block, an unknown position, an unknown
  // operation, and "start" in a document that already has blocks. They share one error.
  for (const DocumentBlockEdit& wrong : {
           DocumentBlockEdit{.operation = "update", .block_id = "block_missing"},
           DocumentBlockEdit{.operation = "insert", .block_id = last, .position = "inside"},
           DocumentBlockEdit{.operation = "move", .block_id = last},
           DocumentBlockEdit{.operation = "insert", .position = "start"},
       }) {
    SCOPED_TRACE(wrong.operation + " " + wrong.position);
    EXPECT_EQ(SaveError(v, "alpha\n\nbeta\n\ngamma\n", wrong),
              "invalid_block: missing operation target");
  }
}

TEST(ReconcileBlockIdentitiesTest, DeletingAHeadingWithItsSectionKeepsWhatFollows) {
  std::string content = "intro\n\n" + kMarker + "## Part\n\ninside\n\n" +
                        "<!-- section-id: section_b -->\n## Next\n\nafter\n";
  Version v = Created(content);
  // The three entries are the paragraphs "intro", "inside" and "after"; the two headings are known
  // by their section ids.
  ASSERT_EQ(v.identities->size(), 3u);
  // A heading is addressed by its section id, since it has no entry in the identity list.
  DocumentBlockEdit del{.operation = "delete", .block_id = "section_a", .scope = "section"};
  std::string next = "intro\n\n<!-- section-id: section_b -->\n## Next\n\nafter\n";
  Result<std::vector<DocumentBlockIdentity>> out = Save(v, next, &del);
  PLUVO_ASSERT_OK(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].block_id, (*v.identities)[0].block_id);
  // "inside" went with its section, so "after" moves from index 2 to index 1. The section ended at
  // the next heading of the same level, which is why "after" is not part of the deletion.
  EXPECT_EQ((*out)[1].block_id, (*v.identities)[2].block_id);
  // Deleting the heading alone leaves its paragraph, which must then still be there.
  DocumentBlockEdit node{.operation = "delete", .block_id = "section_a", .scope = "node"};
  // Of five top-level blocks, removing the heading alone must leave four. This text has three,
  // because "inside" is gone too.
  EXPECT_EQ(SaveError(v, next, node), "invalid_block: edit merges or splits adjacent blocks");
}

TEST(ReconcileBlockIdentitiesTest, BatchSpans) {
  Version v = Created("p0\n\np1\n\np2\n\np3\n");
  const std::vector<DocumentBlockIdentity>& was = *v.identities;
  auto batch = [](std::vector<DocumentBlockReplacement> r) {
    return DocumentBlockEdit{.operation = "batch", .replacements = std::move(r)};
  };

  // The span covers old position 1 and yields two blocks, so what follows shifts by one: "p2" from
  // 2 to 3 and "p3" from 3 to 4. Plain paragraphs nest nothing, so positions and list indexes
  // agree here.
  Result<std::vector<DocumentBlockIdentity>> out =
      Save(v, "p0\n\nn1\n\nn1b\n\np2\n\np3\n", batch({{.start = 1, .end = 2, .inserted = 2}}));
  PLUVO_ASSERT_OK(out);
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[0].block_id, was[0].block_id);
  EXPECT_NE((*out)[1].block_id, was[1].block_id);
  EXPECT_EQ((*out)[3].block_id, was[2].block_id);
  EXPECT_EQ((*out)[4].block_id, was[3].block_id);

  // A preserved id survives a change of kind.
  Result<std::vector<DocumentBlockIdentity>> kept =
      Save(v, "p0\n\n# now a heading\n\np2\n\np3\n",
           batch({{.start = 1, .end = 2, .inserted = 1, .preserve_block_id = was[1].block_id}}));
  // A top-level heading needs a marker to be read at all.
  EXPECT_FALSE(kept.ok());
  kept = Save(v, "p0\n\n```\ncode\n```\n\np2\n\np3\n",
              batch({{.start = 1, .end = 2, .inserted = 1, .preserve_block_id = was[1].block_id}}));
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ((*kept)[1].kind, "code");
  EXPECT_EQ((*kept)[1].block_id, was[1].block_id);

  struct Case {
    std::string name;
    std::string next;
    std::vector<DocumentBlockReplacement> spans;
    // The part after "invalid_changes: ". A block outside the spans that is missing or different
    // at its expected place gives the "outside declared changes" error. If those blocks match but
    // the total is off, as with four blocks where two declared for one would make five, the
    // "merges or splits" error is given.
    std::string error;
  };
  const std::string same = v.content;
  // The first five cases keep the text unchanged, so the spans themselves must cause the error.
  // For four blocks, {3, 5} ends past position 4, and {1, 3} with {2, 4} both claim position 2.
  for (const Case& c : std::vector<Case>{
           {"out of order", same, {{2, 3, 1, ""}, {1, 2, 1, ""}}, "invalid original block span"},
           {"overlap", same, {{1, 3, 2, ""}, {2, 4, 2, ""}}, "invalid original block span"},
           {"reversed", same, {{2, 1, 0, ""}}, "invalid original block span"},
           {"past the end", same, {{3, 5, 2, ""}}, "invalid original block span"},
           {"negative count", same, {{1, 2, -1, ""}}, "invalid original block span"},
           {"edit between spans",
            "N0\n\np1\n\nX\n\nN3\n",
            {{0, 1, 1, ""}, {3, 4, 1, ""}},
            "content outside declared changes was modified"},
           {"edit after spans",
            "N0\n\np1\n\np2\n\nX\n",
            {{0, 1, 1, ""}},
            "content outside declared changes was modified"},
           {"block removed",
            "N0\n\np1\n\np2\n",
            {{0, 1, 1, ""}},
            "content outside declared changes was modified"},
           {"more blocks than declared",
            "N0\n\nN0b\n\np1\n\np2\n\np3\n",
            {{0, 1, 1, ""}},
            "content outside declared changes was modified"},
           {"fewer blocks than declared",
            "p0\n\np1\n\np2\n\np3\n",
            {{3, 4, 2, ""}},
            "replacement merges or splits adjacent blocks"},
           {"extra block at the end",
            "p0\n\np1\n\np2\n\np3\n\np4\n",
            {{1, 2, 1, ""}},
            "replacement merges or splits adjacent blocks"},
           {"preserved on two blocks",
            "p0\n\nX\n\np3\n",
            {{1, 3, 1, was[1].block_id}},
            "invalid preserved block identity"},
           {"preserved with another id",
            "p0\n\nX\n\np2\n\np3\n",
            {{1, 2, 1, was[2].block_id}},
            "invalid preserved block identity"},
       }) {
    SCOPED_TRACE(c.name);
    // The last two cases show the limits of a preserved id: the span must replace exactly one old
    // block, and the id must be that block's own. {1, 3} replaces two, and the id of "p2" does not
    // belong to the span over "p1".
    EXPECT_EQ(SaveError(v, c.next, batch(c.spans)), "invalid_changes: " + c.error);
  }
}

TEST(ReconcileBlockIdentitiesTest, PreservedBlockKeepsNestedIDsOnlyWhenUnchanged) {
  // The entries are the list, its two items and the paragraph "tail"; the list alone is top-level
  // position 0, the span replaced below.
  Version v = Created("- a\n- b\n\ntail\n");
  const std::vector<DocumentBlockIdentity>& was = *v.identities;
  auto preserve = [&](const std::string& next) {
    DocumentBlockEdit edit{
        .operation = "batch",
        .replacements = {
            {.start = 0, .end = 1, .inserted = 1, .preserve_block_id = was[0].block_id}}};
    // The edit is a local passed by address; that holds because Save has finished with it before
    // the lambda returns.
    return Save(v, next, &edit);
  };
  Result<std::vector<DocumentBlockIdentity>> same = preserve(v.content);
  PLUVO_ASSERT_OK(same);
  // The span is declared as replaced, yet its text is the same, so the items keep their ids as
  // well.
  EXPECT_EQ(*same, was);
  Result<std::vector<DocumentBlockIdentity>> changed = preserve("- a\n- c\n\ntail\n");
  PLUVO_ASSERT_OK(changed);
  EXPECT_EQ((*changed)[0].block_id, was[0].block_id);
  // Entry 1 is "- a", which did not change. It is renewed because the text of the list around it
  // did.
  EXPECT_NE((*changed)[1].block_id, was[1].block_id);
  EXPECT_EQ(changed->back().block_id, was.back().block_id);
}

TEST(ReconcileBlockIdentitiesTest, PreviousVersionWithoutSavedList) {
  // Stored before identity lists: its provisional ids become the saved ones.
  Version old{"alpha\n\nbeta\n", std::nullopt};
  // Read before the save, so the ids the old version shows without a list can be compared with
  // those the save keeps.
  Result<std::vector<DocumentBlockIdentity>> provisional = SnapshotBlockIdentities(old.View(1));
  PLUVO_ASSERT_OK(provisional);
  Result<std::vector<DocumentBlockIdentity>> out = Save(old, "alpha\n\nbeta changed\n");
  PLUVO_ASSERT_OK(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].block_id, (*provisional)[0].block_id);
  // The length tells where an id came from: 20 digits for the provisional id taken over for
  // "alpha", 32 for the fresh one given to the changed block.
  EXPECT_THAT((*out)[0].block_id, MatchesRegex("block_[0-9a-f]{20}"));
  EXPECT_THAT((*out)[1].block_id, MatchesRegex("block_[0-9a-f]{32}"));

  // Unreadable and never saved with a list: fresh ids instead of an error.
  Version unreadable{"# no marker\n\ntext\n", std::nullopt};
  Result<std::vector<DocumentBlockIdentity>> fresh = Save(unreadable, "text\n");
  PLUVO_ASSERT_OK(fresh);
  EXPECT_THAT((*fresh)[0].block_id, MatchesRegex("block_[0-9a-f]{32}"));
  // With an edit, or with a saved list, the read error stands.
  DocumentBlockEdit update{.operation = "update", .block_id = "block_x"};
  // An edit names a block of the previous version, and that cannot be looked up when the version
  // does not read, so falling back to fresh ids is not possible here.
  EXPECT_EQ(SaveError(unreadable, "text\n", update),
            "heading_identity: missing or duplicate saved heading ID at line 1");
  // The list is present but empty, so "alpha" has no saved entry. That is an error even for
  // identical text, unlike a version with no list.
  Version mismatched{"alpha\n", std::vector<DocumentBlockIdentity>{}};
  EXPECT_FALSE(Save(mismatched, "alpha\n").ok());
}

TEST(ReconcileBlockIdentitiesTest, NextVersionReadErrorsAndItsOwnListIgnored) {
  Version v = Created("alpha\n");
  EXPECT_EQ(Save(v, "# heading without marker\n").error().Message(),
            "heading_identity: missing or duplicate saved heading ID at line 1");
  // An entry that fits nothing in the text: its lines are {9, 9} in a one-line document. The save
  // must succeed and return the previous ids, which shows that next's own list plays no part.
  std::vector<DocumentBlockIdentity> bogus = {
      {"block_0000000000000000000000000000", "paragraph", {9, 9}, "nothing"}};
  Result<std::vector<DocumentBlockIdentity>> out = ReconcileBlockIdentities(
      v.View(1), {.id = "doc", .version = 2, .content = v.content, .block_identities = &bogus});
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out, *v.identities);
}

TEST(ReconcileBlockIdentitiesTest, FailingRandomSourceFails) {
  // Replaces the random source with one that reports an error. A new document needs a fresh id for
  // its paragraph, so the save cannot avoid the source and must fail.
  crypto::internal::SetRandomSourceForTesting([](void*, size_t) { return EIO; });
  Result<std::vector<DocumentBlockIdentity>> out =
      ReconcileBlockIdentities(VersionedDocument{}, Version{"alpha\n", std::nullopt}.View());
  // Cleared before the check, so the failing source does not stay in place for tests that run
  // later.
  crypto::internal::SetRandomSourceForTesting(nullptr);
  EXPECT_FALSE(out.ok());
}

// What a read holds, in a form to compare: blocks, ids, sections and outline.
std::string Described(const VersionedBlocks& read) {
  // A sorted copy makes the text independent of the order in which index_by_id is walked, so equal
  // contents give equal strings.
  std::map<std::string, size_t> index(read.index_by_id.begin(), read.index_by_id.end());
  std::string out = json::Marshal(read.blocks) + json::Marshal(index) +
                    json::Marshal(read.marker_line_by_section) +
                    json::Marshal(read.section_end_by_section);
  for (const MarkdownHeading& h : read.outline) {
    for (int n : {h.level, h.start_line, h.end_line, h.heading_end_line, h.direct_end_line,
                  h.parent_index}) {
      // The space keeps neighbouring numbers apart: without it 1 and 12 would read the same as 11
      // and 2.
      out += " " + std::to_string(n);
    }
    out += " " + h.text + "|";
  }
  return out;
}

// Over blocks already read, next is left as its text reads with the list it got (parents and
// children named by their new ids), so a writer can keep it for the version it saves.
TEST(ReconcileBlockIdentitiesTest, NextLeftAsItReadsWithItsNewList) {
  // One text with the shapes whose parent and child links are hardest to keep: a sublist, a quote,
  // a table, and lists sharing one line, below a heading that has a section id.
  const std::string nested = kMarker + "# Title\n\n- one\n- two\n  - deep\n\n> quoted\n\n" +
                             "| a | b |\n|---|---|\n| 1 | 2 |\n\n- - a\n\ntail\n";
  using Edit =
      std::function<std::optional<DocumentBlockEdit>(const std::vector<DocumentBlockIdentity>&)>;
  auto none = [](const std::vector<DocumentBlockIdentity>&) {
    return std::optional<DocumentBlockEdit>();
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: a new document
    std::string after;
    // A function and not a ready edit, because the target ids are random and known only after the
    // first version has been saved.
    Edit edit;
  };
  const std::vector<Case> cases = {
      {"new document", std::nullopt, nested, none},
      {"same text", nested, nested, none},
      {"changed text", nested, "tail\n\n" + nested + "\nmore\n", none},
      {"update of a list", nested,
       kMarker + "# Title\n\n- one\n- zwei\n  - deep\n\n> quoted\n\n" +
           "| a | b |\n|---|---|\n| 1 | 2 |\n\n- - a\n\ntail\n",
       [](const std::vector<DocumentBlockIdentity>& ids) {
         // The heading has no entry, so the first id belongs to the list.
         return std::optional<DocumentBlockEdit>(
             DocumentBlockEdit{.operation = "update", .block_id = ids[0].block_id});
       }},
      {"insert at the end", nested, nested + "\nnew\n",
       [](const std::vector<DocumentBlockIdentity>& ids) {
         // The last entry is the paragraph "tail", so the new block lands at the end of the
         // document.
         return std::optional<DocumentBlockEdit>(DocumentBlockEdit{
             .operation = "insert", .block_id = ids.back().block_id, .position = "after"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Version> saved;
    std::optional<VersionedBlocks> previous;
    std::optional<DocumentBlockEdit> edit;
    // For a new document saved, previous and edit stay empty, and the call below gets null
    // pointers for the last two.
    if (c.before) {
      saved = Created(*c.before);
      Result<VersionedBlocks> read = ReadVersionedBlocks(saved->View(1));
      PLUVO_ASSERT_OK(read);
      previous = std::move(read).value();
      edit = c.edit(*saved->identities);
    }
    // The tree is parsed from the same text that is read next; a tree of another text is refused,
    // as the end of this test checks.
    MarkdownTree tree = ParseMarkdown(c.after);
    Result<VersionedBlocks> next =
        ReadVersionedBlocks(Version{c.after, std::nullopt}.View(2), tree);
    PLUVO_ASSERT_OK(next);
    EXPECT_EQ(next->outline, ParseHeadings(c.after));
    // Writes the new ids into next while returning them as a list. The same_text argument comes
    // from comparing the two strings and is false for a new document.
    Result<std::vector<DocumentBlockIdentity>> ids =
        ReconcileBlockIdentities(previous ? &*previous : nullptr, *next,
                                 c.before && *c.before == c.after, edit ? &*edit : nullptr);
    PLUVO_ASSERT_OK(ids);
    // saved is set only when c.before has a value, so testing it first makes reading *c.before
    // valid.
    if (saved && !edit && *c.before == c.after) {
      EXPECT_EQ(*ids, *saved->identities);
    }
    // The reference result: the text read again from scratch with the returned list as its saved
    // one. Any id, index or link left stale in next shows up as a difference between the two
    // descriptions.
    Result<VersionedBlocks> want = ReadVersionedBlocks(Version{c.after, *ids}.View(2));
    PLUVO_ASSERT_OK(want);
    EXPECT_EQ(Described(*next), Described(*want));
  }
  // A parse must be of the text it reads.
  MarkdownTree other = ParseMarkdown("other\n");
  EXPECT_FALSE(ReadVersionedBlocks(Version{"alpha\n", std::nullopt}.View(), other).ok());
}

TEST(SnapshotBlockIdentitiesTest, SavedOrProvisionalIDsOfTheBlocksWithoutSectionIDs) {
  Version v = Created(kMarker + "# T\n\nbody\n");
  EXPECT_THAT(SnapshotBlockIdentities(v.View()), testsupport::IsOkAndHolds(*v.identities));
  // A list that is present but incomplete is reported as an error; provisional ids are for
  // versions with no list.
  Version bad{"alpha\n", std::vector<DocumentBlockIdentity>{}};
  EXPECT_EQ(SnapshotBlockIdentities(bad.View()).error().Message(),
            "block_identity: missing saved identity at line 1");
}

}  // namespace
}  // namespace pluvo::markdownblocks
