// The change planner: one batch of typed changes against the version an author read
// becomes one composed text and a batch block edit, or fails with one DocumentChangeError
// naming the change at fault. Targets are found in the base version only, by section id or
// by block id and hash, never by line. Once the caller has saved the text (with the block
// edit, under the base version), the plan turns the saved document into receipts.
//
//   PLUVO_ASSIGN_OR_RETURN(DocumentChangePlan plan, PlanDocumentChanges(changes, base));
//   PLUVO_TRY(Save(plan.markdown, plan.title, plan.category, plan.block_edit, base.version));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentChangeReceipt> receipts, plan.Receipts(saved));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_identities.h"
#include "packages/markdownblocks/document_changes.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks {

// The size limit of a document's Markdown in bytes.
inline constexpr size_t kMaxDocumentMarkdownBytes = 4194304;

namespace internal {
// One content change resolved against the base version.
struct PlannedChange {
  int index = 0;  // position in the batch
  int start = 0;  // first replaced line, 0-based
  int end = 0;    // exclusive; start == end for an insertion
  DocumentBlockReplacement span;
  std::string markdown;  // what takes the lines' place; empty for a deletion
};
}  // namespace internal

class DocumentChangePlan;

// A DocumentChangeError (as an Error, see As<DocumentChangeError>) or a read error of the
// base version passed on unchanged.
[[nodiscard]] Result<DocumentChangePlan> PlanDocumentChanges(
    const std::vector<DocumentChange>& changes, const VersionedDocument& base);

class DocumentChangePlan {
 public:
  std::string markdown;  // the complete text of the new version
  std::optional<std::string> title;
  std::optional<std::string> category;
  // Absent without content changes and for a whole-text replacement.
  std::optional<DocumentBlockEdit> block_edit;
  // The prepared changes in batch order: unused fields dropped, parts expanded.
  std::vector<DocumentChange> changes;

  // One receipt per change in batch order, from the document as saved; fails when the
  // saved document cannot be read or its blocks do not fit the plan.
  [[nodiscard]] Result<std::vector<DocumentChangeReceipt>> Receipts(
      const VersionedDocument& saved) const;

 private:
  friend class ChangePlanner;
  std::vector<internal::PlannedChange> planned_;  // sorted by start line
  VersionedBlocks source_;                        // the base version, for receipts
};

}  // namespace pluvo::markdownblocks
