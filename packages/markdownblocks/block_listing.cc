/*
 * Lists a document's blocks in three stages: check the request, keep the blocks that lie in the
 * section and pass the filter, then cut one page from those kept. Offsets and the total count kept
 * blocks, not document blocks, so a continuation must repeat the same section and filter. A plain
 * page is cut by count alone, while a filtered one is also measured as JSON and may end early,
 * with its next offset telling where to resume.
 */
#include "packages/markdownblocks/block_listing.h"

#include <algorithm>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::markdownblocks {
namespace {

Error InvalidListing(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidInput);
}

bool IsLowerSha256Hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Needs block.markdown still in place, so it must run before the listing clears it. The kind must
// be equal in full, with case.
bool Passes(const DocumentBlock& block, const std::optional<DocumentBlockFilter>& filter) {
  if (!filter) return true;
  if (!filter->kind.empty() && block.kind != filter->kind) return false;
  if (!filter->markdown_prefix.empty() &&
      !strings::HasPrefix(block.markdown, filter->markdown_prefix)) {
    return false;
  }
  if (!filter->markdown_contains.empty() &&
      !strings::Contains(block.markdown, filter->markdown_contains)) {
    return false;
  }
  return filter->exclude_hash.empty() || block.hash != filter->exclude_hash;
}

// The page of kept[offset, end) with its continuation.
DocumentBlocksOutput Page(const BlockListingRequest& request, int64_t version,
                          const std::vector<DocumentBlock>& kept, int offset, int end) {
  DocumentBlocksOutput page;
  page.document_id = request.document_id;
  page.document_version = version;
  page.total = static_cast<int>(kept.size());
  page.blocks.assign(kept.begin() + offset, kept.begin() + end);
  // The offset stays unset at the end of the kept blocks, so it is present exactly when complete
  // is false.
  if (end != page.total) page.next_offset = end;
  page.complete = end == page.total;
  return page;
}

}  // namespace

Result<DocumentBlocksOutput> ListVersionedBlocks(const BlockListingRequest& request,
                                                 const VersionedDocument& document) {
  if (request.document_id != document.id) {
    return Error("document_not_found", ErrorKind::kNotFound);
  }
  // Offsets point into one version's block list, so a later page needs that version named. A
  // negative offset passes here and is refused as pagination below.
  if ((request.filter || request.offset >= 1) && request.expected_version <= 0) {
    return InvalidListing("expectedVersion is required for filtering or continuation");
  }
  if (request.expected_version != 0 && request.expected_version != document.version) {
    return KindErrorf(ErrorKind::kConflict,
                      "version_conflict: expectedVersion=%d currentVersion=%d; read the current "
                      "document again",
                      request.expected_version, document.version);
  }
  const int limit = request.limit == 0 ? kDefaultBlockPageSize : request.limit;
  if (request.offset < 0 || limit < 1 || limit > kMaxBlockPageSize) {
    return InvalidListing("invalid_pagination");
  }
  if (request.filter && !request.filter->exclude_hash.empty() &&
      !IsLowerSha256Hex(request.filter->exclude_hash)) {
    return InvalidListing(
        "invalid_filter: excludeHash must be a returned lowercase SHA-256 block hash");
  }
  PLUVO_ASSIGN_OR_RETURN(VersionedBlocks read, ReadVersionedBlocks(document));

  int first_line = 1;
  int last_line = static_cast<int>(SplitLines(document.content).size());
  if (!request.section_id.empty()) {
    auto it = read.index_by_id.find(request.section_id);
    const DocumentBlock* heading =
        it == read.index_by_id.end() ? nullptr : &read.blocks[it->second];
    // The id must belong to a heading that opens a section and is not nested in another block. Ids
    // of other blocks are found in the index too, but are refused here.
    if (heading == nullptr || heading->section_id.empty() || !heading->parent_block_id.empty()) {
      return Error("section_not_found", ErrorKind::kNotFound);
    }
    // Both bounds are copied out now, because the loop below moves blocks out of read.blocks,
    // where heading points.
    first_line = heading->range.start_line;
    last_line = read.section_end_by_section.at(heading->section_id);
  }

  std::vector<DocumentBlock> kept;
  for (DocumentBlock& block : read.blocks) {
    // A block must lie wholly inside the range, which lets sub-sections and nested blocks through.
    if (block.range.start_line < first_line || block.range.end_line > last_line) continue;
    if (!Passes(block, request.filter)) continue;
    // Cleared before the page is measured, so the Markdown does not count towards the byte budget.
    block.markdown.clear();
    kept.push_back(std::move(block));
  }
  const int total = static_cast<int>(kept.size());
  // An offset past the end becomes an empty last page. With 60 kept, offset 50 and limit 50 give a
  // count of 10, and offset 500 gives 0.
  const int offset = std::min(request.offset, total);
  const int count = std::min(limit, total - offset);
  if (!request.filter) return Page(request, document.version, kept, offset, offset + count);

  // A filtered page grows one block at a time while its JSON stays within the budget.
  DocumentBlocksOutput current = Page(request, document.version, kept, offset, offset);
  // The page without blocks must fit by itself, or no block could ever be added.
  Result<std::string> empty = json::MarshalChecked(current);
  if (!empty.ok() || empty->size() > kFilteredBlockPageBytes) {
    return InvalidListing(Sprintf("block_result_too_large: response envelope exceeds %d bytes",
                                  kFilteredBlockPageBytes));
  }
  for (int j = offset; j < offset + count; ++j) {
    // Rebuilt and encoded whole, since the continuation fields change with the end and count
    // towards the size as well.
    DocumentBlocksOutput grown = Page(request, document.version, kept, offset, j + 1);
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(grown));
    if (encoded.size() > kFilteredBlockPageBytes) break;
    current = std::move(grown);
  }
  // Returning the empty page would give a next offset equal to the current one, and a caller
  // following it would never advance.
  if (count > 0 && current.blocks.empty()) {
    return InvalidListing(Sprintf(
        "block_result_too_large: blockId=%s exceeds %d bytes; use get_document_block at "
        "documentVersion=%d",
        kept[static_cast<size_t>(offset)].block_id, kFilteredBlockPageBytes, document.version));
  }
  return current;
}

}  // namespace pluvo::markdownblocks
