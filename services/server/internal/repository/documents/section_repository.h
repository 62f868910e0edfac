// DocumentSectionRepository: the project's section registry (`document_sections`), which
// lists every identified section of every document with its kind, title, place in the
// heading tree, line range, content hash and status. Content writes keep it in step inside
// their own transaction (DocumentContentRepository); the operations here read it and
// maintain it directly.
//
//   DocumentSectionRepository sections(db);
//   PLUVO_ASSIGN_OR_RETURN(auto rows, sections.ListProjectSections(ctx, project_id));
//   PLUVO_TRY(sections.UpsertObservedSections(ctx, observed));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/value.h"
#include "services/server/internal/repository/documents/models.h"

namespace pluvo::sqldb {
class Batch;
}  // namespace pluvo::sqldb

namespace pluvo::repository::documents {

// A registry type after trimming and lowercasing; "unknown" for any other value.
[[nodiscard]] std::string NormalizeSectionType(std::string_view type);
// A registry status after trimming and lowercasing; "active" for any other value.
[[nodiscard]] std::string NormalizeSectionStatus(std::string_view status);

class DocumentSectionRepository {
 public:
  explicit DocumentSectionRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Rows of the cleaned project id by document, line and section id ("listing document
  // sections: %w").
  [[nodiscard]] Result<std::vector<DocumentSectionModel>> ListProjectSections(
      const Context& ctx, std::string_view project_id) const;
  // The section ids of the cleaned project's rows of every other document, deleted rows
  // included, in no particular order ("listing document sections: %w"): what a write of
  // document_id must not give its own sections.
  [[nodiscard]] Result<std::vector<std::string>> ListOtherDocumentSectionIDs(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  // Those of ids that a row of another document of the cleaned project holds, deleted rows
  // included, in no particular order ("listing document sections: %w").
  [[nodiscard]] Result<std::vector<std::string>> ListSectionIDsOfOtherDocuments(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const std::vector<std::string>& ids) const;
  // The same read as statements of a batch on db(), into *held.
  void ReadSectionIDsOfOtherDocuments(sqldb::Batch& batch, std::string_view project_id,
                                      std::string_view document_id,
                                      const std::vector<std::string>& ids,
                                      std::vector<std::string>* held) const;
  // Rows of one document (id trimmed) by line and section id ("listing document sections by
  // document: %w").
  [[nodiscard]] Result<std::vector<DocumentSectionModel>> ListProjectSectionsByDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;

  // Cleans the rows and inserts them in one statement; a stored row of the same section
  // takes the observed columns, keeps a non-empty title and a "deleted" status, and never
  // changes its type, subtype, metadata or creation time ("upserting observed document
  // sections: %w"). Rows without project or section id are dropped.
  [[nodiscard]] Error UpsertObservedSections(const Context& ctx,
                                             std::vector<DocumentSectionModel> rows) const;

  // Every row of the project that is not "deleted" and, when keep is not empty, not kept
  // becomes "missing" with updated_at = observed_at (RFC 3339 text, the zero time when
  // unreadable). Returns the number of rows changed ("marking document sections missing:
  // %w").
  [[nodiscard]] Result<int64_t> MarkProjectSectionsMissing(const Context& ctx,
                                                           std::string_view project_id,
                                                           const std::vector<std::string>& keep,
                                                           std::string_view observed_at) const;

  // Sets the given columns of one row; only "title", "status", "subtype", "updated_at",
  // "section_type" and "metadata_json" take part, their values bound unchanged. True
  // without writing for an empty map or a map of no such column; false for an empty id;
  // else whether a row changed ("updating document section metadata: %w").
  [[nodiscard]] Result<bool> UpdateSectionMetadata(
      const Context& ctx, std::string_view project_id, std::string_view section_id,
      const std::map<std::string, sqldb::Value>& updates) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

namespace internal {

// Which columns a stored row keeps when an upsert meets it.
enum class SectionUpsert {
  kObserved,     // the registry upsert: type, subtype, metadata, creation, a title, "deleted"
  kContentSync,  // a content write: document, subtype, metadata, creation
  // A content write whose ids no other document's row may hold: meeting one fails the
  // statement, as its document id becomes null.
  kContentSyncOwnRows,
};

// One row per section id, in first-seen order, as a row-by-row upsert of the rows would
// leave it: PostgreSQL refuses a statement whose upsert meets one key twice.
std::vector<DocumentSectionModel> MergeRepeatedSections(std::vector<DocumentSectionModel> rows,
                                                        SectionUpsert rule);

// The insert of the rows (at most kSectionRowsPerStatement of them) with its conflict
// clause: the registry upsert keeps a "deleted" status, a content write leaves a deleted
// row untouched.
std::string SectionUpsertSQL(size_t rows, SectionUpsert rule);
inline constexpr size_t kSectionRowsPerStatement = 400;

// Inserts the merged rows in statements of kSectionRowsPerStatement rows.
Error UpsertSections(const Context& ctx, sqldb::Handle& db,
                     const std::vector<DocumentSectionModel>& rows, SectionUpsert rule);
// The same for rows held elsewhere, in the order given.
Error UpsertSections(const Context& ctx, sqldb::Handle& db,
                     const std::vector<const DocumentSectionModel*>& rows, SectionUpsert rule);

}  // namespace internal

}  // namespace pluvo::repository::documents
