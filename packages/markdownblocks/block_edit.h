// One block edit of a loaded document (update, insert or delete a block by id and hash)
// turned into the document's new full Markdown. The caller saves that text with a
// DocumentBlockEdit describing the same edit, so block ids carry over the save.
//
//   VersionedBlockEditRequest edit{.operation = "update", .block_id = id,
//                                  .expected_hash = hash, .document = doc,
//                                  .block = {.markdown = "New text."}};
//   PLUVO_ASSIGN_OR_RETURN(VersionedBlockEditResult out, EditVersionedBlock(edit));
#pragma once

#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks {

struct VersionedBlockEditRequest {
  std::string operation;      // "update", "insert" or "delete"
  std::string block_id;       // target or anchor; empty only to insert into an empty document
  std::string expected_hash;  // the target's or anchor's hash as last read
  std::string position;       // inserts: "before" or "after"; "start" in an empty document
  std::string scope;          // deleting a heading: "node" or "section"
  VersionedDocument document;
  DocumentBlockInput block;  // unused by a delete
};

struct VersionedBlockEditResult {
  std::string markdown;
  // 1-based line where the edited region starts: the written block is the first top-level
  // block of the saved version that starts at or after it.
  int start_line = 0;
  std::vector<std::string> removed_block_ids;  // a delete's removed blocks, nested included
};

// Refusals begin with a snake_case code ("block_conflict", "invalid_scope", ...); read errors
// and single-block check errors pass through. Nothing is changed.
[[nodiscard]] Result<VersionedBlockEditResult> EditVersionedBlock(
    const VersionedBlockEditRequest& request);

}  // namespace pluvo::markdownblocks
