// The versioned view of a stored document: a flat list of its blocks (each top-level block
// followed by the blocks nested in lists, quotes and tables) with the ids agents address.
// Top-level headings take the section id of their marker; other blocks take their saved
// identity, or a provisional id when the document has no identity list. A read fails when
// the content and the saved identities disagree.
//
//   VersionedDocument doc{.id = "ep-01", .version = 3, .content = content};
//   PLUVO_ASSIGN_OR_RETURN(VersionedBlocks blocks, ReadVersionedBlocks(doc));
//   const DocumentBlock& b = blocks.blocks[blocks.index_by_id.at(block_id)];
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"
#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::markdownblocks {

class MarkdownTree;

// What a read needs of a document.
struct VersionedDocument {
  std::string_view id;
  int64_t version = 0;
  std::string_view content;
  // Absent (null) gives provisional ids; a present list, even an empty one, must account
  // for every block without a section id.
  const std::vector<DocumentBlockIdentity>* block_identities = nullptr;
};

struct VersionedBlocks {
  VersionedBlocks() = default;
  VersionedBlocks(VersionedBlocks&&) = default;
  VersionedBlocks& operator=(VersionedBlocks&&) = default;
  VersionedBlocks(const VersionedBlocks&) = delete;
  VersionedBlocks& operator=(const VersionedBlocks&) = delete;

  std::vector<DocumentBlock> blocks;
  std::unordered_map<std::string_view, size_t> index_by_id;  // keys point into blocks
  std::map<std::string, int> marker_line_by_section;         // 0-based line of the marker
  std::map<std::string, int> section_end_by_section;         // 0-based exclusive end line
  std::vector<MarkdownHeading> outline;  // the text's heading outline, as ParseHeadings gives it
};

Result<VersionedBlocks> ReadVersionedBlocks(const VersionedDocument& document);
// The same from a parse of document.content the caller already holds.
Result<VersionedBlocks> ReadVersionedBlocks(const VersionedDocument& document,
                                            const MarkdownTree& tree);

// What a read asks of a saved identity list before matching it to the text: ids of the
// saved form, none repeated, ranges that start at line 1 or later and do not run backwards.
// A list that ReconcileBlockIdentities made from a text and that passes this reads back
// onto that text, so a writer need not read the text again.
[[nodiscard]] Error CheckSavedIdentities(const std::vector<DocumentBlockIdentity>& identities);

// "block_" and 20 hex digits: the id a block gets when the document has no saved identities.
std::string ProvisionalBlockID(std::string_view document_id, int64_t version, int start_line,
                               std::string_view kind, size_t position);

// The plain text of a block on one line, cut to 160 characters with "…" after.
std::string ShortBlockText(std::string_view text);

}  // namespace pluvo::markdownblocks
