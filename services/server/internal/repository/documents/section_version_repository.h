// DocumentSectionVersionRepository: the immutable versions of document sections
// (`document_section_versions`). A version is written once and disappears only with its
// document or project.
//
//   DocumentSectionVersionRepository versions(db);
//   PLUVO_ASSIGN_OR_RETURN(auto stored, versions.InsertSectionVersionIfLatestHashChanged(ctx, v));
//   use(stored.version.id);   // the new row, or the newest one holding the same text
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::documents {

struct DocumentSectionVersionModel {
  std::string id;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string section_markdown;  // stored unchanged
  std::string content_hash;
  Time created_at;  // the current time at insert when zero

  bool operator==(const DocumentSectionVersionModel&) const = default;

  static auto SqlColumns() {
    using M = DocumentSectionVersionModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("document_id", &M::document_id), sqldb::Col("section_id", &M::section_id),
        sqldb::Col("section_markdown", &M::section_markdown),
        sqldb::Col("content_hash", &M::content_hash), sqldb::Col("created_at", &M::created_at));
  }
};

// The row the database holds after a write, and whether this write inserted it.
struct StoredSectionVersion {
  DocumentSectionVersionModel version;
  bool created = false;
};

class DocumentSectionVersionRepository {
 public:
  explicit DocumentSectionVersionRepository(std::shared_ptr<sqldb::Handle> db)
      : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // In one transaction: the section's newest version when it belongs to the same document
  // and holds the same hash or the same text in version form, else the inserted one.
  [[nodiscard]] Result<StoredSectionVersion> InsertSectionVersionIfLatestHashChanged(
      const Context& ctx, const DocumentSectionVersionModel& version) const;
  [[nodiscard]] Result<StoredSectionVersion> EnsureCurrentSectionVersion(
      const Context& ctx, const DocumentSectionVersionModel& version) const {
    return InsertSectionVersionIfLatestHashChanged(ctx, version);
  }
  // Inserts unless the id exists; an existing id must hold the same six fields, else
  // "document section version id %s conflicts with existing content".
  [[nodiscard]] Result<StoredSectionVersion> CreateSectionVersionIfAbsent(
      const Context& ctx, const DocumentSectionVersionModel& version) const;
  // Newest first; at most limit rows when limit is above 0.
  [[nodiscard]] Result<std::vector<DocumentSectionVersionModel>> ListDocumentSectionVersions(
      const Context& ctx, std::string_view project_id, std::string_view section_id,
      int64_t limit) const;
  // By id alone, for any project; sqldb::ErrRecordNotFound() when absent.
  [[nodiscard]] Result<DocumentSectionVersionModel> GetDocumentSectionVersion(
      const Context& ctx, std::string_view id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::documents
