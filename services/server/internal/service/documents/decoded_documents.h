// DecodedDocuments: the decoded form of stored document rows, kept so that a row read again
// unchanged is not parsed again, nor its document encoded again: each decoded document
// carries the JSON kept with it (records::KeptDocumentEncoding), which an answer holding
// it splices in. An entry answers only for a row equal to the one it was
// decoded from in every column, so it can never stand for a row that changed: a write, a
// delete and a re-create, or another process's write all give a different row and a fresh
// decode. Failures are not kept.
//
//   DecodedDocuments cache;
//   Result<records::WorkspaceDocument> doc = cache.Decode(row);      // DecodeDatabaseDocument
//   auto ids = cache.SectionIDs(row);   // DatabaseDocumentSectionIDs, shared, not copied
//   std::vector<size_t> unknown = cache.FillSnapshots(rows_listed_without_snapshots);
//   cache.KeepBlocks(written_row, blocks);  // the write's read of its own text
//   auto read = cache.Blocks(row);          // null unless kept for this very row
//
// Thread-safe; rows are compared outside the lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/result.h"
#include "packages/mcp/documents/versioned_blocks.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/records/workspace_document.h"

namespace pluvo::service::documents {

class DecodedDocuments {
 public:
  // When the snapshots and encodings held pass the byte budget, everything held is dropped.
  explicit DecodedDocuments(size_t budget_bytes = kDefaultBudgetBytes) : budget_(budget_bytes) {}

  [[nodiscard]] Result<records::WorkspaceDocument> Decode(const DocumentContentRow& row);
  [[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> SectionIDs(
      const DocumentContentRow& row);

  // Gives each row listed without its snapshot the snapshot of the entry held for a row
  // equal to it in every other column; the positions of the rows left without one.
  [[nodiscard]] std::vector<size_t> FillSnapshots(std::vector<DocumentContentRow>& rows) const;

  // The versioned read of the row's document (its text with its saved ids) as the write that
  // stored the row made it, so the next write of the document need not read its text again.
  // The caller vouches that blocks is what ReadVersionedBlocks gives for the row's document.
  void KeepBlocks(const DocumentContentRow& row,
                  std::shared_ptr<const mcp::documents::VersionedBlocks> blocks);
  [[nodiscard]] std::shared_ptr<const mcp::documents::VersionedBlocks> Blocks(
      const DocumentContentRow& row) const;

  static constexpr size_t kDefaultBudgetBytes = 64u << 20;

 private:
  struct Entry {
    DocumentContentRow row;
    // The decoded document (its source) and its JSON.
    std::shared_ptr<const records::KeptDocumentEncoding> document;
    std::shared_ptr<const std::vector<std::string>> section_ids;
    std::shared_ptr<const mcp::documents::VersionedBlocks> blocks;
    size_t blocks_bytes = 0;
    size_t Bytes() const {
      return row.snapshot_json.size() + (document ? document->json.size() : 0) + blocks_bytes;
    }
  };
  using Key = std::pair<std::string, std::string>;  // project, document

  // The entry held for the row's document when it was made from this very row.
  std::shared_ptr<const Entry> Find(const DocumentContentRow& row) const;
  // Parts left null are taken over from the entry held for the same row.
  void Keep(Entry entry);

  const size_t budget_;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const Entry>> entries_;
  size_t held_bytes_ = 0;
};

}  // namespace pluvo::service::documents
