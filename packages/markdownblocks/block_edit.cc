/*
 * Applies one block edit by working out which lines of the old document to replace and joining the
 * rest around the new text. The document is read again, the target is checked by id, read-only
 * flag and hash, and the operation then adjusts the line span [a, h) before Compose builds the
 * result. Headings with a section id need extra care, since their marker line lies outside the
 * block's own range.
 */
#include "packages/markdownblocks/block_edit.h"

#include <string_view>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/single_block.h"

namespace pluvo::markdownblocks {
namespace {

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }

// Replaces the lines with 0-based indexes a up to but not including h; with a == h nothing is
// removed and the text goes in before line a.
std::string Compose(const std::vector<std::string_view>& lines, int a, int h,
                    const std::string& replacement) {
  std::string out;
  // Tracks the first line by a flag instead of testing out for emptiness, because a blank first
  // line adds no characters but still needs a line break after it.
  auto append = [&out, first = true](std::string_view line) mutable {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  for (int i = 0; i < a; ++i) append(lines[static_cast<size_t>(i)]);
  // Splitting an empty text yields one empty line, which would leave a stray blank line after a
  // delete.
  if (!replacement.empty()) {
    for (std::string_view line : SplitLines(replacement)) append(line);
  }
  for (size_t i = static_cast<size_t>(h); i < lines.size(); ++i) append(lines[i]);
  return out;
}

}  // namespace

Result<VersionedBlockEditResult> EditVersionedBlock(const VersionedBlockEditRequest& request) {
  const std::vector<std::string_view> lines = SplitLines(request.document.content);
  PLUVO_ASSIGN_OR_RETURN(VersionedBlocks read, ReadVersionedBlocks(request.document));

  const DocumentBlock* target = nullptr;
  int a = 0;
  int h = 0;
  if (request.operation == "insert" && request.block_id.empty()) {
    // A document of nothing but whitespace counts as empty; a and h stay 0, so the block goes
    // above that whitespace.
    if (!strings::TrimSpace(request.document.content).empty() || request.position != "start") {
      return Invalid("invalid_anchor: start without anchor requires an empty document");
    }
  } else {
    auto it = read.index_by_id.find(request.block_id);
    if (it == read.index_by_id.end()) return Error("block_not_found", ErrorKind::kNotFound);
    target = &read.blocks[it->second];
    if (target->read_only) return Invalid("read_only_block: edit the complete parent container");
    // Inserts need the hash too, here the anchor's, so a stale view of the anchor is refused like
    // a stale target.
    if (request.expected_hash.empty() || request.expected_hash != target->hash) {
      return Error("block_conflict: read the current version and hash before editing",
                   ErrorKind::kConflict);
    }
    a = target->range.start_line - 1;
    h = target->range.end_line;
  }

  std::string replacement;
  if (request.operation != "delete") {
    PLUVO_ASSIGN_OR_RETURN(replacement, RenderSingleBlock(request.block));
  }
  if (request.operation != "update" && request.operation != "insert" &&
      request.operation != "delete") {
    return Invalid("invalid_operation");
  }

  // Blocks are read from marked text, so a heading with a section id has a marker line.
  const bool section_heading = target != nullptr && !target->section_id.empty();
  // Call this only when section_heading is true, since it dereferences target.
  auto marker_line = [&] { return read.marker_line_by_section.at(target->section_id); };
  VersionedBlockEditResult result;
  if (request.operation == "delete") {
    if (section_heading) {
      if (request.scope != "node" && request.scope != "section") {
        return Invalid("invalid_scope: heading deletion requires node or section");
      }
      a = marker_line();
      if (request.scope == "section") h = read.section_end_by_section.at(target->section_id);
    } else if (!request.scope.empty()) {
      return Invalid("invalid_scope: only headings accept scope");
    }
    // Collects by line span, so the items of a deleted list and the deeper headings of a deleted
    // section are included.
    for (const DocumentBlock& block : read.blocks) {
      if (block.range.start_line - 1 >= a && block.range.end_line <= h) {
        result.removed_block_ids.push_back(block.block_id);
      }
    }
    replacement.clear();
  } else if (request.operation == "insert") {
    if (target != nullptr) {
      if (request.position == "after") {
        a = h;
      } else if (request.position == "before") {
        if (section_heading) {
          // Inserting between the marker and its heading would separate the two, so the new block
          // goes above the marker.
          a = h = marker_line();
        } else {
          h = a;
        }
      } else {
        return Invalid("invalid_position: use before or after");
      }
    }
    // A blank line on each side keeps the new block apart from its neighbours.
    replacement = "\n" + replacement + "\n";
  } else if (section_heading && ParseHeadings(replacement).empty()) {
    // The marker goes with the heading, so the section ends; a heading written over a
    // heading keeps the marker and with it the section id.
    a = marker_line();
  }

  result.markdown = Compose(lines, a, h, replacement);
  result.start_line = a + 1;
  return result;
}

}  // namespace pluvo::markdownblocks
