// Persistent block ids across saved versions: the identity list a version about to be
// saved takes over from the version it replaces, guided by what the caller says about the
// edit, and the identity list of a document as it reads now.
//
//   DocumentBlockEdit edit{.operation = "update", .block_id = target};
//   PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentBlockIdentity> ids,
//                          ReconcileBlockIdentities(stored, next, &edit));
//   next_record.block_identities = std::move(ids);
#pragma once

#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks {

// One replaced span of the previous top-level block list in a planned batch.
struct DocumentBlockReplacement {
  int start = 0;     // first replaced top-level position, 0-based
  int end = 0;       // after the last replaced one; start == end for a pure insertion
  int inserted = 0;  // top-level blocks the span's new text produces
  // When set, the one new block takes this id, the id of the one block replaced.
  std::string preserve_block_id;
};

// What produced the next version: a single-block edit ("update", "insert", "delete") or a
// planned "batch" of replacements in document order.
struct DocumentBlockEdit {
  std::string operation;
  std::string block_id;  // target or anchor; empty for an insert into an empty document
  std::string position;  // inserts: "before" or "after" ("start" in an empty document)
  std::string scope;     // deleting a heading: "node" or "section"
  std::vector<DocumentBlockReplacement> replacements;
};

// The identity list of next: one entry per block without a section id, in reading order.
// Blocks matched to the previous version keep their ids, the rest get fresh 32-digit ids
// from the secure random source. previous with an empty id means the document is new.
// Neither document is changed; an edit that does not fit the two versions fails.
[[nodiscard]] Result<std::vector<DocumentBlockIdentity>> ReconcileBlockIdentities(
    const VersionedDocument& previous, const VersionedDocument& next,
    const DocumentBlockEdit* edit = nullptr);

// The same from blocks already read: previous as it reads with its saved ids (null for a
// new document) and next as it reads without any (block_identities null); same_text says
// whether the two were read from one text. next's blocks then carry the ids they got, so
// next reads as its text with the returned list would, ready to stand for the saved version.
[[nodiscard]] Result<std::vector<DocumentBlockIdentity>> ReconcileBlockIdentities(
    const VersionedBlocks* previous, VersionedBlocks& next, bool same_text,
    const DocumentBlockEdit* edit = nullptr);

// The ids the document's blocks carry as it reads now: its saved ones, else provisional.
[[nodiscard]] Result<std::vector<DocumentBlockIdentity>> SnapshotBlockIdentities(
    const VersionedDocument& document);

}  // namespace pluvo::markdownblocks
