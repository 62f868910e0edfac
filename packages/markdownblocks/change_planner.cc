/*
 * Turns a batch of changes into one new text and later matches the saved document against that
 * plan. A content change is reduced to the fields its type uses, has its parts expanded, and is
 * resolved to a range of base lines plus the matching span of top-level blocks. Sorting, the
 * overlap check and composing come after all are resolved, so line numbers and block positions
 * refer to the untouched base. Receipts walks the same sorted changes and shifts positions by what
 * earlier ones added or removed.
 */
#include "packages/markdownblocks/change_planner.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/change_markdown.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/single_block.h"

namespace pluvo::markdownblocks {
namespace {

constexpr std::string_view kPartRecovery =
    "每项使用 text 或已核实的同文档顶层正文 blockId/expectedHash；来源变化后先重读核对";
constexpr std::string_view kBlockRecovery =
    "重新 list_document_blocks/get_document_block，使用当前 ID、版本和 hash";

// index is the position in the batch, or -1 when the batch as a whole is at fault. related is set
// for range overlaps, where a second change is part of the problem.
Error Fail(std::string_view code, int index, std::string message, std::string_view recovery,
           std::optional<int> related = std::nullopt) {
  return DocumentChangeError{.code = std::string(code),
                             .change_index = index,
                             .related_change_index = related,
                             .message = std::move(message),
                             .recovery = std::string(recovery)}
      .ToError();
}

Error PartFail(std::string_view code, int index, size_t part, std::string_view what) {
  return Fail(code, index, Sprintf("markdownParts[%d]: %s", part, what), kPartRecovery);
}

Error TooLarge(int index) {
  return Fail("document_too_large", index, "展开后的正文超过现有 4 MiB 文档上限",
              "减少正文体积；重复引用也按完整展开后的大小计算");
}

// A non-empty section_id is what makes a block a section heading here; the block's kind is not
// consulted.
bool IsHeading(const DocumentBlock& block) { return !block.section_id.empty(); }

std::string JoinLines(const std::vector<std::string_view>& lines, int start, int end) {
  std::string out;
  for (int i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out.append(lines[static_cast<size_t>(i)]);
  }
  return out;
}

// Indices into read.blocks of the blocks without a parent, in ascending order. Target and
// FirstTopAt search the result by bisection and depend on that order.
std::vector<size_t> TopLevelBlocks(const VersionedBlocks& read) {
  std::vector<size_t> top;
  for (size_t i = 0; i < read.blocks.size(); ++i) {
    if (read.blocks[i].parent_block_id.empty()) top.push_back(i);
  }
  return top;
}

}  // namespace

// Plans one batch against the base version it was read from.
class ChangePlanner {
 public:
  ChangePlanner(const std::vector<DocumentChange>& changes, const VersionedDocument& base)
      : input_(changes), base_(base) {}

  Result<DocumentChangePlan> Plan() {
    if (input_.empty()) {
      return Fail("empty_changes", -1, "changes 不能为空", "提供至少一项明确修改");
    }
    // Must come before the loop: Resolve and Expand look blocks up in source_, top_ and lines_.
    // The lines are views into base_.content, so they are valid only as long as the base is.
    PLUVO_ASSIGN_OR_RETURN(plan_.source_, ReadVersionedBlocks(base_));
    top_ = TopLevelBlocks(plan_.source_);
    lines_ = SplitLines(base_.content);

    size_t used = 0;  // bytes of the changes' text so far, against the document limit
    bool metadata = false;
    for (size_t j = 0; j < input_.size(); ++j) {
      const int index = static_cast<int>(j);
      PLUVO_ASSIGN_OR_RETURN(DocumentChange change, Prepare(input_[j], index));
      // used cannot exceed the limit, since Expand refuses a text larger than what is left, so
      // this unsigned subtraction does not wrap.
      PLUVO_TRY(Expand(change, index, kMaxDocumentMarkdownBytes - used));
      if (change.markdown) used += change.markdown->size();
      // Stored after the parts are joined but before Resolve, so the caller sees the expanded text
      // without the section marker Resolve may add to its own copy.
      plan_.changes.push_back(change);
      if (change.type == "update_metadata") {
        if (metadata) {
          return Fail("overlapping_changes", index, "同一批次包含多项元数据修改",
                      "将 title/category 合并到一项 update_metadata");
        }
        metadata = true;
        plan_.title = change.title;
        plan_.category = change.category;
        // Metadata has no line range, so it stays out of planned_ and takes no part in the overlap
        // check or the composition.
        continue;
      }
      PLUVO_ASSIGN_OR_RETURN(internal::PlannedChange planned, Resolve(change, index));
      plan_.planned_.push_back(std::move(planned));
    }

    std::vector<internal::PlannedChange>& planned = plan_.planned_;
    // Stable, so changes with the same start line keep their batch order and the later one is
    // named as the offender below.
    std::stable_sort(planned.begin(), planned.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    for (size_t k = 1; k < planned.size(); ++k) {
      const internal::PlannedChange& previous = planned[k - 1];
      const internal::PlannedChange& current = planned[k];
      const bool insertion = current.start == current.end;
      if (previous.end > current.start || previous.start == current.start ||
          (previous.end == current.start && insertion)) {
        return Fail("overlapping_changes", current.index,
                    Sprintf("与 changes[%d] 的目标范围重叠", previous.index),
                    "合并重叠修改；父章节与其子章节不能分别覆盖", previous.index);
      }
    }

    plan_.markdown = Compose();
    // The changes' texts fit the limit on their own by now, but the kept base lines and the empty
    // framing lines are first counted here. No single change is to blame, hence index -1.
    if (plan_.markdown.size() > kMaxDocumentMarkdownBytes) {
      return Fail("document_too_large", -1, "合成后的文档超过现有 4 MiB 正文上限",
                  "减少提交内容；拆批不会改变文档总大小限制");
    }
    // Looking at the first change is enough: replace_document covers all lines, so the overlap
    // check lets no other content change stand beside it.
    if (!planned.empty() &&
        plan_.changes[static_cast<size_t>(planned.front().index)].type != "replace_document") {
      DocumentBlockEdit edit{.operation = "batch"};
      for (const internal::PlannedChange& p : planned) edit.replacements.push_back(p.span);
      plan_.block_edit = std::move(edit);
    }
    // plan_ is a member and would be copied without the explicit move. The planner is spent
    // afterwards.
    return std::move(plan_);
  }

 private:
  // A copy of the change with only the fields its type uses.
  static Result<DocumentChange> Prepare(const DocumentChange& in, int index) {
    // A field that is not copied here is dropped without an error, so a new field has to be added
    // under every type that uses it.
    DocumentChange out{.type = in.type};
    const std::string& type = in.type;
    const bool has_text = type != "delete_blocks" && type != "update_metadata";
    if (type == "replace_section_body") {
      out.section_id = in.section_id;
    } else if (type == "replace_block" || type == "replace_blocks" || type == "insert_blocks" ||
               type == "delete_blocks") {
      out.block_id = in.block_id;
      out.expected_hash = in.expected_hash;
      // For replace_block and insert_blocks an end block or end hash is dropped, not refused.
      if (type == "replace_blocks" || type == "delete_blocks") {
        out.end_block_id = in.end_block_id;
        out.expected_end_hash = in.expected_end_hash;
      }
      if (type == "insert_blocks") out.position = in.position;
      if (type == "delete_blocks") out.scope = in.scope;
    } else if (type == "update_metadata") {
      out.title = in.title;
      out.category = in.category;
    } else if (type != "replace_document") {
      return Fail("invalid_change_type", index, "未知修改类型 " + ClipForMessage(type),
                  "使用工具说明中列出的 type");
    }
    if (has_text) {
      out.markdown = in.markdown;
      out.markdown_parts = in.markdown_parts;
      // The test is on the optional, not on its content: an empty string counts as given, which is
      // how a section body is cleared.
      if (!out.markdown && !out.markdown_parts) {
        return Fail("missing_markdown", index, "缺少 markdown 或 markdownParts",
                    "必须显式传正文；清空章节正文传 markdown 空字符串");
      }
      if (out.markdown && out.markdown_parts) {
        return Fail("ambiguous_markdown", index, "markdown 与 markdownParts 不能同时提供",
                    "保留一种正文表示，不推测应采用哪份内容");
      }
    }
    if (type == "update_metadata") {
      if (!out.title && !out.category) {
        return Fail("empty_metadata", index, "未提供 title 或 category",
                    "提供需要修改的元数据字段");
      }
    } else if (!out.expected_end_hash.empty() && out.end_block_id.empty()) {
      // The end hash is copied for replace_blocks and delete_blocks alone, so no other type gets
      // here.
      return Fail("invalid_change_fields", index, "expectedEndHash 缺少 endBlockId",
                  "同时提供末尾区块 ID 和 hash");
    }
    return out;
  }

  // Turns the change's parts into its text, within budget bytes.
  Error Expand(DocumentChange& change, int index, size_t budget) const {
    if (!change.markdown_parts) {
      // A text of exactly the remaining size still passes.
      if (change.markdown && change.markdown->size() > budget) return TooLarge(index);
      return Error();
    }
    const std::vector<DocumentMarkdownPart>& parts = *change.markdown_parts;
    if (parts.empty()) {
      return Fail("empty_markdown_parts", index, "markdownParts 不能为空数组",
                  "清空正文使用 markdown 空字符串，否则提供完整片段");
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
      const DocumentMarkdownPart& part = parts[i];
      std::string_view piece;
      if (part.text) {
        // An empty text still makes this a text part, since the optional decides and not its
        // content.
        if (!part.block_id.empty() || !part.expected_hash.empty()) {
          return PartFail("invalid_markdown_part", index, i, "text 与来源区块字段互斥");
        }
        piece = *part.text;
      } else {
        if (part.block_id.empty() || part.expected_hash.empty()) {
          return PartFail("invalid_markdown_part", index, i,
                          "复制正文必须同时提供 blockId 和 expectedHash");
        }
        const DocumentBlock* source = Find(part.block_id);
        if (source == nullptr) {
          return PartFail("source_block_not_found", index, i, "来源区块不存在于本批文档原始版本");
        }
        if (IsHeading(*source) || source->kind == "heading" || source->kind == "html" ||
            !source->parent_block_id.empty() || source->read_only) {
          return PartFail("invalid_source_block", index, i,
                          "来源必须是完整顶层正文块，不能复制标题身份、HTML 或内部子块");
        }
        if (source->hash != part.expected_hash) {
          return PartFail("source_block_conflict", index, i, "来源区块的 hash 已变化");
        }
        piece = source->markdown;  // the base version's text, whatever the batch does to it
      }
      const size_t separator = i == 0 ? 0 : 2;
      // Checked before appending, so text does not grow past the budget. With a budget of 10, 5
      // bytes so far and a piece of 4, the sum 5 + 2 + 4 = 11 is refused. A block quoted twice
      // counts twice.
      if (text.size() + separator + piece.size() > budget) return TooLarge(index);
      if (i > 0) text += "\n\n";
      text.append(piece);
    }
    // From here on the text is in markdown alone, whichever way it was given, and Resolve reads no
    // parts.
    change.markdown = std::move(text);
    change.markdown_parts.reset();
    return Error();
  }

  const DocumentBlock* Find(std::string_view id) const {
    auto it = plan_.source_.index_by_id.find(id);
    return it == plan_.source_.index_by_id.end() ? nullptr : &plan_.source_.blocks[it->second];
  }

  const DocumentBlock& Top(int position) const {
    return plan_.source_.blocks[top_[static_cast<size_t>(position)]];
  }
  int TopCount() const { return static_cast<int>(top_.size()); }

  // The first top-level position whose block begins at or after the 0-based line.
  int FirstTopAt(int line) const {
    auto it = std::partition_point(top_.begin(), top_.end(), [&](size_t i) {
      return plan_.source_.blocks[i].range.start_line - 1 < line;
    });
    return static_cast<int>(it - top_.begin());
  }

  // The 0-based first line of a block. A heading begins at its marker line, so replacing or
  // deleting it takes the marker along, and an insertion before it lands above the marker instead
  // of between the two.
  int SectionStart(const DocumentBlock& block) const {
    return IsHeading(block) ? plan_.source_.marker_line_by_section.at(block.section_id)
                            : block.range.start_line - 1;
  }
  // The exclusive 0-based end of the heading's section. The argument must be a section heading, as
  // at() throws for an id the map does not hold.
  int SectionEnd(const DocumentBlock& heading) const {
    return plan_.source_.section_end_by_section.at(heading.section_id);
  }

  // The top-level position of a target found by id and hash.
  Result<int> Target(const std::string& id, const std::string& hash, int index) const {
    const DocumentBlock* block = Find(id);
    if (block == nullptr)
      return Fail("block_not_found", index, "区块不存在：" + ClipForMessage(id), kBlockRecovery);
    if (block->read_only || !block->parent_block_id.empty()) {
      return Fail("read_only_block", index, "不能直接修改容器内部节点或未知 HTML",
                  "读取并修改完整列表、表格或引用容器");
    }
    // A missing hash is refused too, so the check against a changed block cannot be skipped by
    // leaving the hash out.
    if (hash.empty() || hash != block->hash) {
      return Fail("block_conflict", index, "目标区块 hash 缺失或已变化",
                  "重新读取内容并核对意图，勿自动换 hash 重试");
    }
    // Converts the index among all blocks to one among the top-level blocks. The block has no
    // parent, so its index is in the ascending top_ and lower_bound lands exactly on it.
    const size_t flat = plan_.source_.index_by_id.at(id);
    return static_cast<int>(std::lower_bound(top_.begin(), top_.end(), flat) - top_.begin());
  }

  Result<internal::PlannedChange> Resolve(DocumentChange& change, int index) const {
    internal::PlannedChange planned{.index = index};
    DocumentBlockReplacement& span = planned.span;
    // Stays 0 except for replace_section_body, whose text may not hold a heading that would end
    // its own section.
    int level = 0;
    const std::string& type = change.type;
    const DocumentBlock* first_block = nullptr;
    if (type == "replace_document") {
      planned.end = static_cast<int>(lines_.size());
      span.end = TopCount();
    } else if (type == "replace_section_body") {
      const DocumentBlock* heading = Find(change.section_id);
      if (heading == nullptr || !IsHeading(*heading)) {
        return Fail("section_not_found", index, "章节不存在：" + ClipForMessage(change.section_id),
                    "调用 get_document 重新读取真实章节 ID 和版本");
      }
      planned.start = heading->range.end_line;
      planned.end = SectionEnd(*heading);
      span.start = FirstTopAt(planned.start);
      span.end = FirstTopAt(planned.end);
      level = heading->level;
    } else if (type == "insert_blocks") {
      // A blank document has no block to anchor to. The ranges keep their defaults of 0, so the
      // document's blank lines end up below the new text. In any other case "start" goes on to the
      // anchor checks and fails there or at the position.
      if (change.position == "start" && change.block_id.empty() && change.expected_hash.empty() &&
          strings::TrimSpace(base_.content).empty()) {
        // An empty document: the new blocks go first.
      } else {
        PLUVO_ASSIGN_OR_RETURN(int anchor, Target(change.block_id, change.expected_hash, index));
        const DocumentBlock& block = Top(anchor);
        if (change.position == "after") {
          // An empty range directly behind the block. Behind a heading this is the top of its
          // body, not the end of its section.
          planned.start = planned.end = block.range.end_line;
          span.start = span.end = anchor + 1;
        } else if (change.position == "before") {
          planned.start = planned.end = SectionStart(block);
          span.start = span.end = anchor;
        } else {
          return Fail("invalid_position", index,
                      "插入位置必须是 before 或 after；start 仅用于空文档",
                      "指定已读取的锚点、hash 和插入方向");
        }
      }
    } else {
      PLUVO_ASSIGN_OR_RETURN(int first, Target(change.block_id, change.expected_hash, index));
      int last = first;
      if (!change.end_block_id.empty()) {
        PLUVO_ASSIGN_OR_RETURN(last, Target(change.end_block_id, change.expected_end_hash, index));
        // Positions are compared, not ids; equal ones are a valid range of one block.
        if (last < first) {
          return Fail("invalid_block_range", index, "末尾区块位于起始区块之前",
                      "按文档顺序提供首尾区块；范围包含首尾");
        }
      }
      first_block = &Top(first);
      planned.start = SectionStart(*first_block);
      planned.end = Top(last).range.end_line;
      span.start = first;
      span.end = last + 1;
      if (type == "delete_blocks") {
        if (change.end_block_id.empty() && IsHeading(*first_block)) {
          if (change.scope == "section") {
            planned.end = SectionEnd(*first_block);
            span.end = FirstTopAt(planned.end);
          } else if (change.scope != "node") {
            return Fail("invalid_delete_scope", index, "删除单个标题必须明确 node 或 section",
                        "node 只删标题，section 删除标题及其正文子树");
          }
        } else if (!change.scope.empty()) {
          return Fail("invalid_delete_scope", index, "普通区块或显式首尾范围不接受 scope",
                      "删除指定范围时省略 scope");
        }
      }
    }

    // Target has checked the first and last block of a range. This finds read-only blocks between
    // them, and those in a section body or in a document replaced as a whole.
    for (int p = span.start; p < span.end; ++p) {
      if (Top(p).read_only) {
        return Fail("read_only_block", index, "修改范围含有只读 HTML 或未知扩展区块",
                    "保留该区块，缩小修改范围");
      }
    }
    if (type == "delete_blocks") return planned;

    std::string text = change.markdown.value_or("");
    if (type == "replace_block") {
      // Only the verdict is used; the text goes on as it was given.
      Result<std::string> single = RenderSingleBlock(DocumentBlockInput{.markdown = text});
      if (!single.ok()) {
        return Fail("invalid_single_block", index, single.error().Message(),
                    "多个段落或标题请使用 replace_blocks；改整节使用 replace_section_body");
      }
      // first_block is set here, because replace_block went through the range branch above.
      span.preserve_block_id = first_block->block_id;
      // The text is trimmed since a marker has to stand directly above its heading. A replacement
      // without a heading gets no marker, and the section's id goes away.
      if (IsHeading(*first_block) && ParseHeadings(text).size() == 1) {
        // The marker goes with the new heading, so the section keeps its id.
        text = SectionMarkerLine(first_block->section_id) + "\n" +
               std::string(strings::Trim(text, "\r\n"));
      }
    }
    // The old text begins at SectionStart, so it holds the marker just added and the check accepts
    // it as part of the range.
    Result<PreparedChangeMarkdown> prepared =
        PrepareChangeMarkdown(text, JoinLines(lines_, planned.start, planned.end), level);
    if (!prepared.ok()) {
      return Fail("invalid_markdown", index, prepared.error().Message(),
                  "修正该项内容；目标章节标题由服务端保留，正文内只放下级标题");
    }
    // Markers are not blocks, so a blank text ends here. A section body or a whole document may
    // become empty.
    if (prepared->blocks == 0 &&
        (type == "replace_block" || type == "replace_blocks" || type == "insert_blocks")) {
      return Fail("empty_block_content", index, "区块替换或插入至少需要一个区块",
                  "删除请使用 delete_blocks；清空章节使用 replace_section_body");
    }
    planned.markdown = std::move(prepared->markdown);
    span.inserted = prepared->blocks;
    return planned;
  }

  // The base lines with every planned change in place, each new text framed by one empty
  // line on either side. Changes are disjoint and sorted, so one forward pass does.
  std::string Compose() const {
    std::string out;
    out.reserve(base_.content.size());
    bool first = true;
    // A flag and not out.empty() decides on the line feed: after an empty first line out is still
    // empty, and that line would be lost.
    auto append = [&](std::string_view line) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    };
    int cursor = 0;
    for (const internal::PlannedChange& p : plan_.planned_) {
      for (int i = cursor; i < p.start; ++i) append(lines_[static_cast<size_t>(i)]);
      // A deletion adds no frame, so the lines around it move together unchanged.
      if (!p.markdown.empty()) {
        append("");
        for (std::string_view line : SplitLines(p.markdown)) append(line);
        append("");
      }
      // For an insertion end equals start, so no base line is skipped.
      cursor = p.end;
    }
    for (size_t i = static_cast<size_t>(cursor); i < lines_.size(); ++i) append(lines_[i]);
    return out;
  }

  const std::vector<DocumentChange>& input_;
  const VersionedDocument& base_;
  DocumentChangePlan plan_;
  std::vector<size_t> top_;
  std::vector<std::string_view> lines_;
};

Result<DocumentChangePlan> PlanDocumentChanges(const std::vector<DocumentChange>& changes,
                                               const VersionedDocument& base) {
  // The planner holds references to both arguments, which outlive this call.
  return ChangePlanner(changes, base).Plan();
}

Result<std::vector<DocumentChangeReceipt>> DocumentChangePlan::Receipts(
    const VersionedDocument& saved) const {
  PLUVO_ASSIGN_OR_RETURN(VersionedBlocks read, ReadVersionedBlocks(saved));
  std::vector<DocumentChangeReceipt> receipts;
  receipts.reserve(changes.size());
  // All receipts are created first, because planned_ is sorted by line and leaves out metadata
  // changes, while receipts follow the batch.
  for (size_t j = 0; j < changes.size(); ++j) {
    receipts.push_back({.change_index = static_cast<int>(j),
                        .type = changes[j].type,
                        .section_id = changes[j].section_id});
  }
  const std::vector<size_t> saved_top = TopLevelBlocks(read);
  const std::vector<size_t> base_top = TopLevelBlocks(source_);
  int64_t shift = 0;
  for (const internal::PlannedChange& p : planned_) {
    DocumentChangeReceipt& receipt = receipts[static_cast<size_t>(p.index)];
    // shift is the net number of top-level blocks added by the changes before this one. After a
    // deletion of one block it is -1, so an insertion at base position 5 is found at saved
    // position 4.
    const int64_t first = shift + p.span.start;
    if (first < 0 || first + p.span.inserted > static_cast<int64_t>(saved_top.size())) {
      return Error("saved document block count differs from the planned change");
    }
    for (int64_t k = first; k < first + p.span.inserted; ++k) {
      DocumentBlock block = read.blocks[saved_top[static_cast<size_t>(k)]];
      block.markdown.clear();
      receipt.blocks.push_back(std::move(block));
    }
    // Each replaced top-level block stands for itself and its nested blocks, which follow it in
    // the flat list up to the next top-level block. Ids still present in the saved document, such
    // as a preserved one, are not reported as removed.
    for (int position = p.span.start; position < p.span.end; ++position) {
      const size_t from = base_top[static_cast<size_t>(position)];
      const size_t to = static_cast<size_t>(position) + 1 < base_top.size()
                            ? base_top[static_cast<size_t>(position) + 1]
                            : source_.blocks.size();
      for (size_t i = from; i < to; ++i) {
        const std::string& id = source_.blocks[i].block_id;
        if (read.index_by_id.count(id) == 0) receipt.removed_block_ids.push_back(id);
      }
    }
    shift += p.span.inserted - (p.span.end - p.span.start);
  }
  return receipts;
}

}  // namespace pluvo::markdownblocks
