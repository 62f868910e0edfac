/*
 * Exercises the planner end to end against an in-memory document that has block identities. Stored
 * holds one version and can save a plan as the next one; Apply chains planning, saving and
 * receipts for the successful cases, and ChangeError unwraps the typed error for the refused ones.
 * Expected texts are written out in full, since the empty lines around each new text are part of
 * the result. Many positions in the assertions come from kBase, so a change to it shifts them.
 */
#include "packages/markdownblocks/change_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The numbers are 0-based lines. There are nine blocks in the flat list, the two list items
// included, but seven at top level: A, the intro, B, the list, b para, C and the tail. Every
// heading has a marker, as Stored does not add any on construction.
const std::string kBase =
    "<!-- section-id: section_a -->\n"  // 0
    "# A\n"
    "\n"
    "intro para\n"  // 3
    "\n"
    "<!-- section-id: section_b -->\n"  // 5
    "## B\n"
    "\n"
    "- one\n"  // 8
    "- two\n"
    "\n"
    "b para\n"  // 11
    "\n"
    "<!-- section-id: section_c -->\n"  // 13
    "# C\n"
    "\n"
    "tail para";  // 16

// The text with a fresh marker above every heading that has none.
std::string WithMarkers(const std::string& text) {
  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<int> unmarked;
  for (const MarkdownHeading& h : ParseHeadings(text)) {
    // start_line of a parsed heading counts from 0, unlike the range of a DocumentBlock. Blank
    // lines between a marker and its heading are skipped, so such a heading counts as marked.
    int above = h.start_line - 1;
    while (above >= 0 && strings::TrimSpace(lines[static_cast<size_t>(above)]).empty()) --above;
    if (above < 0 || !strings::Contains(lines[static_cast<size_t>(above)], "section-id:")) {
      unmarked.push_back(h.start_line);
    }
  }
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // unmarked is in document order, so one index is enough to walk it. The same index numbers the
    // new ids: section_new0, then section_new1.
    if (next < unmarked.size() && unmarked[next] == static_cast<int>(i)) {
      out += "<!-- section-id: section_new" + std::to_string(next++) + " -->\n";
    }
    out.append(lines[i]);
    // No line feed after the last line, so a text with nothing to mark comes back unchanged.
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// A stored document with saved block identities, and its saves.
class Stored {
 public:
  explicit Stored(std::string content, int64_t version = 5)
      : content_(std::move(content)), version_(version) {
    // Reconciling against an empty document gives every block a first identity. This has to
    // precede the read below, because View() hands those identities over.
    Result<std::vector<DocumentBlockIdentity>> ids = ReconcileBlockIdentities(
        VersionedDocument{},
        VersionedDocument{.id = "doc", .version = version_, .content = content_});
    EXPECT_TRUE(ids.ok()) << ids.error().Message();
    if (ids.ok()) identities_ = *ids;
    Result<VersionedBlocks> read = ReadVersionedBlocks(View());
    EXPECT_TRUE(read.ok()) << read.error().Message();
    if (read.ok()) blocks_ = std::move(read->blocks);
  }

  // The view points at this object's identities, so the Stored must outlive it.
  VersionedDocument View() const {
    return {
        .id = "doc", .version = version_, .content = content_, .block_identities = &identities_};
  }
  // The first block whose Markdown is text.
  const DocumentBlock& Block(std::string_view markdown) const {
    for (const DocumentBlock& b : blocks_) {
      if (b.markdown == markdown) return b;
    }
    // Reports the failure but still returns a reference, so the test runs on with the first block;
    // the document must have at least one.
    ADD_FAILURE() << "no block " << markdown;
    return blocks_.front();
  }
  // A change aimed at a block with its current hash. The markdown must be the whole block: "-
  // one\n- two" finds the list, "- one" its first item.
  DocumentChange On(std::string type, std::string_view markdown) const {
    return {.type = std::move(type),
            .block_id = Block(markdown).block_id,
            .expected_hash = Block(markdown).hash};
  }

  // Saves the plan as the document service would: markers written above new headings,
  // identities reconciled with the plan's block edit, one version up.
  Result<Stored> Save(const DocumentChangePlan& plan) const {
    // plan.markdown may hold headings without a marker. They get one before the identities are
    // reconciled, so the saved text differs from the plan's text in those lines.
    const std::string content = WithMarkers(plan.markdown);
    VersionedDocument next{.id = "doc", .version = version_ + 1, .content = content};
    // A null edit is passed for a metadata-only or whole-text plan, so identities are then matched
    // without the planned spans.
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<DocumentBlockIdentity> ids,
        ReconcileBlockIdentities(View(), next, plan.block_edit ? &*plan.block_edit : nullptr));
    Stored saved;
    saved.content_ = content;
    saved.version_ = version_ + 1;
    saved.identities_ = std::move(ids);
    PLUVO_ASSIGN_OR_RETURN(VersionedBlocks read, ReadVersionedBlocks(saved.View()));
    saved.blocks_ = std::move(read.blocks);
    return saved;
  }
  const std::vector<DocumentBlock>& blocks() const { return blocks_; }

 private:
  Stored() = default;
  std::string content_;
  int64_t version_ = 0;
  std::vector<DocumentBlockIdentity> identities_;
  std::vector<DocumentBlock> blocks_;
};

// Falls back to an error whose code is the foreign message, so a comparison of codes that fails
// shows what really went wrong.
DocumentChangeError ChangeError(const Result<DocumentChangePlan>& plan) {
  EXPECT_FALSE(plan.ok());
  if (plan.ok()) return {};
  const DocumentChangeError* e = As<DocumentChangeError>(plan.error());
  EXPECT_NE(e, nullptr) << plan.error().Message();
  return e == nullptr ? DocumentChangeError{.code = plan.error().Message()} : *e;
}

std::vector<std::string> IDs(const std::vector<DocumentBlock>& blocks) {
  std::vector<std::string> out;
  for (const DocumentBlock& b : blocks) out.push_back(b.block_id);
  return out;
}

// Plans, saves and returns the receipts, failing the test on any error.
struct Applied {
  std::string markdown;
  std::vector<DocumentChangeReceipt> receipts;
  std::vector<DocumentBlock> saved_blocks;
};
// Uses expectations and an empty optional, because an ASSERT can only be used in a function
// returning void. Callers assert on the optional before reading it.
std::optional<Applied> Apply(const Stored& base, const std::vector<DocumentChange>& changes) {
  Result<DocumentChangePlan> plan = PlanDocumentChanges(changes, base.View());
  EXPECT_TRUE(plan.ok()) << plan.error().Message();
  if (!plan.ok()) return std::nullopt;
  Result<Stored> saved = base.Save(*plan);
  EXPECT_TRUE(saved.ok()) << saved.error().Message();
  if (!saved.ok()) return std::nullopt;
  Result<std::vector<DocumentChangeReceipt>> receipts = plan->Receipts(saved->View());
  EXPECT_TRUE(receipts.ok()) << receipts.error().Message();
  if (!receipts.ok()) return std::nullopt;
  return Applied{plan->markdown, *receipts, saved->blocks()};
}

TEST(PlanDocumentChangesTest, EmptyBatch) {
  Stored base(kBase);
  Result<DocumentChangePlan> plan = PlanDocumentChanges({}, base.View());
  ASSERT_FALSE(plan.ok());
  // Kept whole to pin how the code, index, message and recovery are joined into one line. The
  // index is -1 as no single change is at fault.
  EXPECT_EQ(plan.error().Message(),
            "empty_changes: changes[-1]: changes 不能为空; 提供至少一项明确修改");
  EXPECT_EQ(plan.error().Kind(), ErrorKind::kInvalidInput);
  // The JSON has no entry for the related change when there is none.
  EXPECT_EQ(json::Marshal(ChangeError(plan)),
            R"({"code":"empty_changes","changeIndex":-1,"message":"changes 不能为空",)"
            R"("recovery":"提供至少一项明确修改"})");
}

TEST(PlanDocumentChangesTest, MetadataOnly) {
  Stored base(kBase);
  // The markdown is a field this type does not use and is dropped. The title is an empty string,
  // which counts as given and clears it, while the missing category stays absent.
  Result<DocumentChangePlan> plan = PlanDocumentChanges(
      {{.type = "update_metadata", .markdown = "dropped", .title = ""}}, base.View());
  PLUVO_ASSERT_OK(plan);
  // With no planned change, composing joins the base lines back to the same text.
  EXPECT_EQ(plan->markdown, kBase);
  EXPECT_EQ(plan->title, "");
  EXPECT_EQ(plan->category, std::nullopt);
  EXPECT_FALSE(plan->block_edit.has_value());
  EXPECT_EQ(plan->changes[0].markdown, std::nullopt);
  Result<std::vector<DocumentChangeReceipt>> receipts = plan->Receipts(base.View());
  PLUVO_ASSERT_OK(receipts);
  EXPECT_EQ(json::Marshal(*receipts),
            R"([{"changeIndex":0,"type":"update_metadata","blocks":[],"removedBlockIds":[]}])");

  // A second metadata change is refused even though the two set different fields. The other change
  // is not named, unlike with overlapping ranges.
  DocumentChangeError twice = ChangeError(PlanDocumentChanges(
      {{.type = "update_metadata", .title = "a"}, {.type = "update_metadata", .category = "b"}},
      base.View()));
  EXPECT_EQ(twice.code, "overlapping_changes");
  EXPECT_EQ(twice.change_index, 1);
  EXPECT_EQ(twice.related_change_index, std::nullopt);
  EXPECT_EQ(twice.message, "同一批次包含多项元数据修改");
}

TEST(PlanDocumentChangesTest, EveryNewTextIsFramedByEmptyLines) {
  Stored base("a\n\nb");
  std::optional<Applied> applied = Apply(base, {{.type = "replace_block",
                                                 .block_id = base.Block("b").block_id,
                                                 .expected_hash = base.Block("b").hash,
                                                 .markdown = "c"}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->markdown, "a\n\n\nc\n");
  EXPECT_THAT(SplitLines(applied->markdown), ElementsAre("a", "", "", "c", ""));
  ASSERT_EQ(applied->receipts.size(), 1u);
  // The written block keeps the id of the one it replaced.
  EXPECT_THAT(IDs(applied->receipts[0].blocks), ElementsAre(base.Block("b").block_id));
  EXPECT_THAT(applied->receipts[0].removed_block_ids, IsEmpty());
  // Receipts describe the written blocks without repeating their text.
  EXPECT_TRUE(applied->receipts[0].blocks[0].markdown.empty());
}

TEST(PlanDocumentChangesTest, SectionBody) {
  Stored base(kBase);
  std::optional<Applied> emptied =
      Apply(base, {{.type = "replace_section_body", .section_id = "section_b", .markdown = ""}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->markdown,
            "<!-- section-id: section_a -->\n# A\n\nintro para\n\n"
            "<!-- section-id: section_b -->\n## B\n"
            "<!-- section-id: section_c -->\n# C\n\ntail para");
  const DocumentChangeReceipt& receipt = emptied->receipts[0];
  EXPECT_EQ(receipt.section_id, "section_b");
  EXPECT_THAT(receipt.blocks, IsEmpty());
  // Flat indices 3, 4 and 5 are the list and its two items. Nested blocks are reported as removed
  // along with their container.
  const std::vector<std::string> list_ids = {base.blocks()[3].block_id, base.blocks()[4].block_id,
                                             base.blocks()[5].block_id};
  EXPECT_THAT(receipt.removed_block_ids,
              ElementsAre(list_ids[0], list_ids[1], list_ids[2], base.Block("b para").block_id));

  // A new body with a sub-section: the heading and its marker stay above it.
  std::optional<Applied> rewritten = Apply(
      base, {{.type = "replace_section_body", .section_id = "section_a", .markdown = "fresh"}});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->markdown,
            "<!-- section-id: section_a -->\n# A\n\nfresh\n\n"
            "<!-- section-id: section_c -->\n# C\n\ntail para");
  // Section A reaches up to C, so its body includes the sub-section B: the heading id section_b is
  // removed too, in document order between the intro and the list.
  EXPECT_THAT(rewritten->receipts[0].removed_block_ids,
              ElementsAre(base.Block("intro para").block_id, "section_b", list_ids[0], list_ids[1],
                          list_ids[2], base.Block("b para").block_id));

  struct Case {
    const char* name;
    std::string markdown;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"a heading of the section's level", "text\n\n## Sibling",
       "章节正文中的 H2 标题越过了目标 H2 章节；兄弟章节请分别提交 changes 项"},
      {"an unclosed fence", "```\ncode", "Markdown 代码围栏未闭合"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The metadata change in front moves the faulty one to index 1, so a planner that always
    // reported 0 would fail here.
    DocumentChangeError e = ChangeError(PlanDocumentChanges(
        {{.type = "update_metadata", .title = "t"},
         {.type = "replace_section_body", .section_id = "section_b", .markdown = c.markdown}},
        base.View()));
    EXPECT_EQ(e.code, "invalid_markdown");
    EXPECT_EQ(e.change_index, 1);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.recovery, "修正该项内容；目标章节标题由服务端保留，正文内只放下级标题");
  }
}

TEST(PlanDocumentChangesTest, ReplacingAHeading) {
  Stored base(kBase);
  DocumentChange to_heading = base.On("replace_block", "# C");
  // The trailing line feed is trimmed before the marker is put above, which the expected text
  // below shows.
  to_heading.markdown = "# C renamed\n";
  std::optional<Applied> kept = Apply(base, {to_heading});
  ASSERT_TRUE(kept);
  // The base's own empty lines, 12 and 15, stay next to the frame, hence two empty lines on either
  // side.
  EXPECT_EQ(kept->markdown.substr(kept->markdown.find("b para")),
            "b para\n\n\n<!-- section-id: section_c -->\n# C renamed\n\n\ntail para");
  EXPECT_THAT(IDs(kept->receipts[0].blocks), ElementsAre("section_c"));
  EXPECT_THAT(kept->receipts[0].removed_block_ids, IsEmpty());

  // A paragraph cannot carry a section marker, so the marker goes with the old heading and
  // section_c is reported as removed.
  DocumentChange to_paragraph = base.On("replace_block", "# C");
  to_paragraph.markdown = "just words";
  std::optional<Applied> dropped = Apply(base, {to_paragraph});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->markdown.find("section_c"), std::string::npos);
  EXPECT_THAT(dropped->receipts[0].removed_block_ids, ElementsAre("section_c"));
  ASSERT_EQ(dropped->receipts[0].blocks.size(), 1u);
  EXPECT_EQ(dropped->receipts[0].blocks[0].kind, "paragraph");
  // Everything around the change keeps its id.
  EXPECT_EQ(dropped->saved_blocks.back().block_id, base.Block("tail para").block_id);
}

TEST(PlanDocumentChangesTest, BatchReceiptsFollowTheShiftedPositions) {
  Stored base(kBase);
  DocumentChange replace = base.On("replace_block", "intro para");
  replace.markdown = "new intro";
  DocumentChange remove = base.On("delete_blocks", "- one\n- two");
  DocumentChange insert = base.On("insert_blocks", "# C");
  insert.position = "before";
  insert.markdown = "closing\n\nwords";
  DocumentChange append = base.On("insert_blocks", "tail para");
  append.position = "after";
  // The first part is new text and the second a copy of b para, joined by an empty line, so this
  // one change writes two blocks.
  append.markdown_parts = {
      {.text = "### Late"},
      {.block_id = base.Block("b para").block_id, .expected_hash = base.Block("b para").hash}};
  // Given out of document order: applied by position, receipts in batch order.
  std::optional<Applied> applied = Apply(base, {insert, remove, replace, append});
  ASSERT_TRUE(applied);
  // In document order the changes are replace, remove, insert and append. The running shift is 0,
  // then -1 after the list is gone, then +1 after the two inserted blocks, so the appended blocks
  // are read at 7 + 1 = 8.
  EXPECT_EQ(applied->markdown,
            "<!-- section-id: section_a -->\n# A\n\n\nnew intro\n\n\n"
            "<!-- section-id: section_b -->\n## B\n\n\nb para\n\n\nclosing\n\nwords\n\n"
            "<!-- section-id: section_c -->\n# C\n\ntail para\n\n### Late\n\nb para\n");
  ASSERT_EQ(applied->receipts.size(), 4u);
  const std::vector<DocumentChangeReceipt>& r = applied->receipts;
  EXPECT_EQ(r[0].type, "insert_blocks");
  ASSERT_EQ(r[0].blocks.size(), 2u);
  EXPECT_EQ(r[0].blocks[1].summary, "words");
  // r follows the batch order, so r[1] is the deletion although it comes second to the replacement
  // in the document.
  EXPECT_THAT(r[1].blocks, IsEmpty());
  EXPECT_THAT(
      r[1].removed_block_ids,
      ElementsAre(base.blocks()[3].block_id, base.blocks()[4].block_id, base.blocks()[5].block_id));
  EXPECT_THAT(IDs(r[2].blocks), ElementsAre(base.Block("intro para").block_id));
  // The copied paragraph is a new block in the saved document; the original keeps its id, as the
  // last check shows.
  ASSERT_EQ(r[3].blocks.size(), 2u);
  EXPECT_EQ(r[3].blocks[0].kind, "heading");
  EXPECT_EQ(r[3].blocks[1].summary, "b para");
  EXPECT_EQ(applied->saved_blocks[3].block_id, base.Block("b para").block_id);
}

TEST(PlanDocumentChangesTest, WholeTextHasNoBlockEdit) {
  Stored base(kBase);
  Result<DocumentChangePlan> plan =
      PlanDocumentChanges({{.type = "replace_document", .markdown = "## B\n\nonly"}}, base.View());
  PLUVO_ASSERT_OK(plan);
  EXPECT_FALSE(plan->block_edit.has_value());
  // The one heading matching an old one takes its marker back.
  EXPECT_EQ(plan->markdown, "\n<!-- section-id: section_b -->\n## B\n\nonly\n");
}

TEST(PlanDocumentChangesTest, Overlaps) {
  // A paragraph runs into the next section's marker, so their ranges touch.
  Stored base(
      "p1\n<!-- section-id: section_x -->\n## X\n\np2\n\n"
      "<!-- section-id: section_y -->\n## Y\n\np3");
  // Sets text and position on a prepared change; the position is left empty for the replacements.
  auto with = [](DocumentChange c, std::string markdown, std::string position = "") {
    c.markdown = std::move(markdown);
    c.position = std::move(position);
    return c;
  };
  // In line ranges, p1 is [0,1) and the heading X with its marker is [1,3). Inserting after p1 and
  // inserting before X both give the empty range [1,1).
  const DocumentChange replace_p1 = with(base.On("replace_block", "p1"), "q1");
  const DocumentChange replace_x = with(base.On("replace_block", "## X"), "## X2");
  const DocumentChange after_p1 = with(base.On("insert_blocks", "p1"), "n", "after");
  const DocumentChange before_x = with(base.On("insert_blocks", "## X"), "n", "before");
  // The body of X is [3,6), which contains p2 at [4,5).
  const DocumentChange body_x = {
      .type = "replace_section_body", .section_id = "section_x", .markdown = "b"};
  const DocumentChange replace_p2 = with(base.On("replace_block", "p2"), "q2");
  const DocumentChange whole = {.type = "replace_document", .markdown = "w"};
  struct Case {
    const char* name;
    std::vector<DocumentChange> changes;
    std::optional<int> index;  // absent: accepted
    int related = 0;
  };
  const std::vector<Case> cases = {
      {"replacements that only touch", {replace_x, replace_p1}, std::nullopt},
      {"insertion where a replacement ends", {replace_p1, before_x}, 1, 0},
      // Same start line: the later of the two in the batch is named.
      {"insertion where a replacement begins", {replace_x, after_p1}, 1, 0},
      {"two insertions at one point", {after_p1, before_x}, 1, 0},
      {"section body and a change inside it", {replace_p2, body_x}, 0, 1},
      {"whole text and anything", {whole, replace_p2}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DocumentChangePlan> plan = PlanDocumentChanges(c.changes, base.View());
    if (!c.index) {
      PLUVO_EXPECT_OK(plan);
      continue;
    }
    DocumentChangeError e = ChangeError(plan);
    EXPECT_EQ(e.code, "overlapping_changes");
    EXPECT_EQ(e.change_index, *c.index);
    EXPECT_EQ(e.related_change_index, c.related);
    EXPECT_EQ(e.message, "与 changes[" + std::to_string(c.related) + "] 的目标范围重叠");
  }
}

TEST(PlanDocumentChangesTest, RefusalsNameTheChange) {
  // The raw HTML block lies between two plain paragraphs, so a range from one to the other has
  // valid ends and a read-only middle.
  Stored base(kBase + "\n\n<div>raw</div>\n\nlast");
  const DocumentBlock& intro = base.Block("intro para");
  const DocumentBlock& item = base.Block("- one");
  // The default value "\x01" stands for no text at all, since an empty string is a valid text and
  // must stay distinguishable. The target is the intro with its current hash, so a row fails only
  // for what it changes.
  auto change = [&](std::string type, std::string markdown_or_none = "\x01") {
    DocumentChange c = base.On(std::move(type), "intro para");
    if (markdown_or_none != "\x01") c.markdown = markdown_or_none;
    return c;
  };
  auto parts = [&](std::vector<DocumentMarkdownPart> p) {
    DocumentChange c = change("replace_blocks");
    c.markdown_parts = std::move(p);
    return c;
  };
  // The parts are present but empty. The conflict between the two fields is found before the parts
  // are looked at, so the error is ambiguous_markdown and not empty_markdown_parts.
  DocumentChange both = change("replace_blocks", "x");
  both.markdown_parts = std::vector<DocumentMarkdownPart>{};
  DocumentChange end_hash_only = change("replace_blocks", "x");
  end_hash_only.expected_end_hash = intro.hash;
  // The hash of another block: the id is found, and the failure comes from the comparison.
  DocumentChange stale = change("replace_blocks", "x");
  stale.expected_hash = item.hash;
  // Id and hash are both right here, so the refusal is due to the parent alone.
  DocumentChange nested = change("replace_blocks", "x");
  nested.block_id = item.block_id;
  nested.expected_hash = item.hash;
  // b para is top-level position 4 and the intro position 1, so the end lies before the start.
  DocumentChange backwards = base.On("replace_blocks", "b para");
  backwards.end_block_id = intro.block_id;
  backwards.expected_end_hash = intro.hash;
  backwards.markdown = "x";
  DocumentChange over_html = base.On("replace_blocks", "tail para");
  over_html.end_block_id = base.Block("last").block_id;
  over_html.expected_end_hash = base.Block("last").hash;
  over_html.markdown = "x";
  DocumentChange heading_no_scope = base.On("delete_blocks", "## B");
  DocumentChange plain_scope = change("delete_blocks");
  plain_scope.scope = "node";
  // The anchor is valid, so the position itself is at fault. The next change has no anchor, and
  // there the lookup of an empty id fails first; its message therefore ends after the colon.
  DocumentChange bad_position = change("insert_blocks", "x");
  bad_position.position = "start";
  DocumentChange start_in_text = {.type = "insert_blocks", .position = "start", .markdown = "x"};
  // A valid part used in front of a bad one, so that the error must name markdownParts[1].
  const DocumentMarkdownPart copy_intro{.block_id = intro.block_id, .expected_hash = intro.hash};
  struct Case {
    const char* name;
    DocumentChange change;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown type", {.type = "rewrite"}, "invalid_change_type", "未知修改类型 rewrite"},
      {"no text", change("replace_blocks"), "missing_markdown", "缺少 markdown 或 markdownParts"},
      {"both texts", both, "ambiguous_markdown", "markdown 与 markdownParts 不能同时提供"},
      {"metadata without fields",
       {.type = "update_metadata"},
       "empty_metadata",
       "未提供 title 或 category"},
      {"end hash without end block", end_hash_only, "invalid_change_fields",
       "expectedEndHash 缺少 endBlockId"},
      {"empty parts", parts({}), "empty_markdown_parts", "markdownParts 不能为空数组"},
      {"text and source", parts({{.text = "a", .block_id = intro.block_id}}),
       "invalid_markdown_part", "markdownParts[0]: text 与来源区块字段互斥"},
      {"source without hash", parts({{.text = "a"}, {.block_id = intro.block_id}}),
       "invalid_markdown_part", "markdownParts[1]: 复制正文必须同时提供 blockId 和 expectedHash"},
      {"unknown source", parts({{.block_id = "block_x", .expected_hash = intro.hash}}),
       "source_block_not_found", "markdownParts[0]: 来源区块不存在于本批文档原始版本"},
      {"heading source",
       parts({copy_intro, {.block_id = "section_b", .expected_hash = base.Block("## B").hash}}),
       "invalid_source_block",
       "markdownParts[1]: 来源必须是完整顶层正文块，不能复制标题身份、HTML 或内部子块"},
      {"nested source", parts({{.block_id = item.block_id, .expected_hash = item.hash}}),
       "invalid_source_block",
       "markdownParts[0]: 来源必须是完整顶层正文块，不能复制标题身份、HTML 或内部子块"},
      {"changed source", parts({{.block_id = intro.block_id, .expected_hash = item.hash}}),
       "source_block_conflict", "markdownParts[0]: 来源区块的 hash 已变化"},
      {"unknown section",
       {.type = "replace_section_body", .section_id = "section_q", .markdown = ""},
       "section_not_found",
       "章节不存在：section_q"},
      {"paragraph is no section",
       {.type = "replace_section_body", .section_id = intro.block_id, .markdown = ""},
       "section_not_found",
       "章节不存在：" + intro.block_id},
      {"unknown block",
       {.type = "replace_block", .block_id = "block_q", .markdown = "x"},
       "block_not_found",
       "区块不存在：block_q"},
      {"start in a document with text", start_in_text, "block_not_found", "区块不存在："},
      {"nested target", nested, "read_only_block", "不能直接修改容器内部节点或未知 HTML"},
      {"html inside the range", over_html, "read_only_block",
       "修改范围含有只读 HTML 或未知扩展区块"},
      {"stale hash", stale, "block_conflict", "目标区块 hash 缺失或已变化"},
      {"range backwards", backwards, "invalid_block_range", "末尾区块位于起始区块之前"},
      {"heading without scope", heading_no_scope, "invalid_delete_scope",
       "删除单个标题必须明确 node 或 section"},
      {"scope on a plain block", plain_scope, "invalid_delete_scope",
       "普通区块或显式首尾范围不接受 scope"},
      {"start with an anchor", bad_position, "invalid_position",
       "插入位置必须是 before 或 after；start 仅用于空文档"},
      {"two blocks for one", change("replace_block", "a\n\nb"), "invalid_single_block",
       "invalid_block: exactly one block is required"},
      {"blank insertion",
       [&] {
         DocumentChange c = change("insert_blocks", " \n");
         c.position = "after";
         return c;
       }(),
       "empty_block_content", "区块替换或插入至少需要一个区块"},
      {"blank block range", change("replace_blocks", "\n\n"), "empty_block_content",
       "区块替换或插入至少需要一个区块"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading metadata change puts the case at index 1. These refusals concern one change
    // only, so no related index is expected.
    DocumentChangeError e = ChangeError(
        PlanDocumentChanges({{.type = "update_metadata", .title = "t"}, c.change}, base.View()));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.change_index, 1);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.recovery.empty());
    EXPECT_EQ(e.related_change_index, std::nullopt);
  }
}

TEST(PlanDocumentChangesTest, DeletingHeadings) {
  Stored base(kBase);
  // Only the marker and the heading line go. The former body of B stays and now belongs to section
  // A.
  DocumentChange node = base.On("delete_blocks", "## B");
  node.scope = "node";
  std::optional<Applied> heading_only = Apply(base, {node});
  ASSERT_TRUE(heading_only);
  EXPECT_EQ(heading_only->markdown.find("section_b"), std::string::npos);
  EXPECT_NE(heading_only->markdown.find("- one"), std::string::npos);
  EXPECT_THAT(heading_only->receipts[0].removed_block_ids, ElementsAre("section_b"));

  DocumentChange section = base.On("delete_blocks", "## B");
  section.scope = "section";
  std::optional<Applied> subtree = Apply(base, {section});
  ASSERT_TRUE(subtree);
  EXPECT_EQ(subtree->markdown,
            "<!-- section-id: section_a -->\n# A\n\nintro para\n\n"
            "<!-- section-id: section_c -->\n# C\n\ntail para");
  // The five are the heading, the list, its two items and b para.
  EXPECT_EQ(subtree->receipts[0].removed_block_ids.size(), 5u);

  // An explicit end block already says how far the deletion reaches, so a scope is refused even
  // though the range begins at a heading.
  DocumentChange ranged = base.On("delete_blocks", "## B");
  ranged.end_block_id = base.Block("b para").block_id;
  ranged.expected_end_hash = base.Block("b para").hash;
  ranged.scope = "section";
  EXPECT_EQ(ChangeError(PlanDocumentChanges({ranged}, base.View())).code, "invalid_delete_scope");
}

TEST(PlanDocumentChangesTest, FieldsATypeDoesNotUseAreDropped) {
  Stored base(kBase);
  // scope, section_id and title mean nothing to an insertion. They are neither refused nor kept,
  // and the JSON below shows the fields that remain.
  DocumentChange insert = base.On("insert_blocks", "intro para");
  insert.position = "after";
  insert.scope = "section";
  insert.section_id = "section_b";
  insert.title = "t";
  insert.markdown = "x";
  Result<DocumentChangePlan> plan = PlanDocumentChanges({insert}, base.View());
  PLUVO_ASSERT_OK(plan);
  EXPECT_EQ(json::Marshal(plan->changes[0]),
            R"({"type":"insert_blocks","blockId":")" + insert.block_id + R"(","expectedHash":")" +
                insert.expected_hash + R"(","position":"after","markdown":"x"})");
}

TEST(PlanDocumentChangesTest, EmptyDocumentTakesAStartInsertion) {
  // Blank but not zero bytes long: the planner trims the content before it decides that the
  // document is empty.
  Stored base("\n  \n");
  std::optional<Applied> applied =
      Apply(base, {{.type = "insert_blocks", .position = "start", .markdown = "first\n\nsecond"}});
  ASSERT_TRUE(applied);
  // The new text and its frame go in front, and the three base lines, empty, two spaces and empty,
  // follow unchanged.
  EXPECT_EQ(applied->markdown, "\nfirst\n\nsecond\n\n\n  \n");
  EXPECT_EQ(applied->receipts[0].blocks.size(), 2u);
}

TEST(PlanDocumentChangesTest, CopiedPartsReadTheBaseVersion) {
  Stored base(kBase);
  const DocumentBlock& intro = base.Block("intro para");
  // The block being copied is itself replaced earlier in the same batch. The copy still has the
  // old wording, because sources are read from the base.
  DocumentChange replace = base.On("replace_block", "intro para");
  replace.markdown = "changed intro";
  DocumentChange copy = base.On("replace_blocks", "tail para");
  copy.markdown_parts = {{.text = "lead"},
                         {.block_id = intro.block_id, .expected_hash = intro.hash}};
  Result<DocumentChangePlan> plan = PlanDocumentChanges({replace, copy}, base.View());
  PLUVO_ASSERT_OK(plan);
  EXPECT_EQ(plan->changes[1].markdown, "lead\n\nintro para");
  EXPECT_EQ(plan->changes[1].markdown_parts, std::nullopt);
  // The first empty line after "# C" is the base's own, the second belongs to the frame.
  EXPECT_TRUE(strings::HasSuffix(plan->markdown, "# C\n\n\nlead\n\nintro para\n"));
}

TEST(PlanDocumentChangesTest, SizeBudget) {
  Stored base(kBase);
  const size_t mib = 1024 * 1024;
  DocumentChange big = base.On("insert_blocks", "intro para");
  big.position = "after";
  big.markdown = std::string(3 * mib, 'a');
  // The parts add up to (1 MiB - 10) + 2 for the separator + 8 + extra, so extra 0 is exactly 1
  // MiB and, with the 3 MiB of big, the whole limit.
  auto rest = [&](size_t extra) {
    DocumentChange c = base.On("insert_blocks", "tail para");
    c.position = "after";
    c.markdown_parts = {{.text = std::string(mib - 10, 'b')},
                        {.text = std::string(8 + extra, 'c')}};
    return c;
  };
  // Exactly the budget for the texts; the framed composition is then over the limit.
  DocumentChangeError composed = ChangeError(PlanDocumentChanges({big, rest(0)}, base.View()));
  // Both texts fit, so the refusal comes after composing, when base lines and frames are added,
  // and names no change.
  EXPECT_EQ(composed.code, "document_too_large");
  EXPECT_EQ(composed.change_index, -1);
  EXPECT_EQ(composed.message, "合成后的文档超过现有 4 MiB 正文上限");

  // One byte more is caught while the second change is expanded, before anything is composed.
  DocumentChangeError crossing = ChangeError(PlanDocumentChanges({big, rest(1)}, base.View()));
  EXPECT_EQ(crossing.code, "document_too_large");
  EXPECT_EQ(crossing.change_index, 1);
  EXPECT_EQ(crossing.message, "展开后的正文超过现有 4 MiB 文档上限");

  big.markdown->push_back('a');
  // One byte over the limit in plain markdown, which is held to the same budget as parts are.
  big.markdown->resize(4 * mib + 1, 'a');
  EXPECT_EQ(ChangeError(PlanDocumentChanges({big}, base.View())).change_index, 0);
}

TEST(PlanDocumentChangesTest, ReceiptsOfADifferentSavedDocumentFail) {
  Stored base(kBase);
  DocumentChange append = base.On("insert_blocks", "tail para");
  append.position = "after";
  append.markdown = "x\n\ny";
  Result<DocumentChangePlan> plan = PlanDocumentChanges({append}, base.View());
  PLUVO_ASSERT_OK(plan);
  // The base itself is passed as the saved document. It has 7 top-level blocks, while the plan
  // expects two new ones from position 7 on, so 7 + 2 = 9 does not fit.
  Result<std::vector<DocumentChangeReceipt>> receipts = plan->Receipts(base.View());
  ASSERT_FALSE(receipts.ok());
  EXPECT_EQ(receipts.error().Message(),
            "saved document block count differs from the planned change");
}

}  // namespace
}  // namespace pluvo::markdownblocks
