/*
 * Writes section versions along two paths and reads them back by section or by id. Both writes
 * clean and check their input with Normalized and insert through InsertIfAbsent, where a conflict
 * on the id decides whether the row is new. The latest-hash path first compares the input with the
 * section's newest row, inside a transaction, and returns that row when the content is equal.
 * Either way the caller gets the stored row and a flag that tells whether this call inserted it.
 * No statement here updates or deletes a version.
 */
#include "services/server/internal/repository/documents/section_version_repository.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/documents/version_markdown.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::documents {
namespace {

// The id breaks ties between versions created at the same time, so the order is fixed: with equal
// times, v2 comes before v1. The latest-version lookup and the listing share it, so the row
// compared against is the one listed first.
constexpr std::string_view kNewestFirst = " ORDER BY created_at DESC, id DESC";

// Ends in a space because callers append their WHERE clause directly.
std::string SelectVersions() {
  return "SELECT " + ColumnList<DocumentSectionVersionModel>() + " FROM document_section_versions ";
}

// Trims the ids and the hash, then reports the first field that is empty. The markdown is only
// tested, never trimmed: " \n\t" is refused, but "## A\n" keeps its line end.
Result<DocumentSectionVersionModel> Normalized(DocumentSectionVersionModel v) {
  v.id = strings::TrimSpaceCopy(v.id);
  v.project_id = domain::CleanProjectID(v.project_id);
  v.document_id = strings::TrimSpaceCopy(v.document_id);
  v.section_id = strings::TrimSpaceCopy(v.section_id);
  v.content_hash = strings::TrimSpaceCopy(v.content_hash);
  if (v.id.empty()) return Error("document section version id is required");
  if (v.project_id.empty()) return Error("document section version project id is required");
  if (v.document_id.empty()) return Error("document section version document id is required");
  if (v.section_id.empty()) return Error("document section version section id is required");
  if (strings::TrimSpace(v.section_markdown).empty()) {
    return Error("document section version markdown is required");
  }
  if (v.content_hash.empty()) return Error("document section version content hash is required");
  return v;
}

// Leaves created_at out, so repeating a write at a later time still counts as the same version.
bool SameContent(const DocumentSectionVersionModel& a, const DocumentSectionVersionModel& b) {
  return a.id == b.id && a.project_id == b.project_id && a.document_id == b.document_id &&
         a.section_id == b.section_id && a.section_markdown == b.section_markdown &&
         a.content_hash == b.content_hash;
}

// Expects a normalised version, as both callers pass; an untrimmed id would miss the stored row.
// Works on a plain handle and inside a transaction alike.
Result<StoredSectionVersion> InsertIfAbsent(const Context& ctx, sqldb::Handle& db,
                                            DocumentSectionVersionModel v) {
  // Filled in before the arguments are built, so the version returned carries the same time as the
  // row inserted.
  if (v.created_at.IsZero()) v.created_at = db.Now();
  sqldb::Args args;
  AppendInsertArgs(v, &args);
  // Only a conflict on the id is absorbed. Other constraint failures still come back as errors.
  Result<sqldb::ExecResult> inserted =
      db.ExecArgs(ctx,
                  InsertSQL<DocumentSectionVersionModel>("document_section_versions", 1) +
                      " ON CONFLICT (id) DO NOTHING",
                  std::move(args));
  if (!inserted.ok()) return Errorf("inserting document section version: %w", inserted.error());
  // No affected row means the id was already taken, so the stored row has to be read and compared.
  if (inserted->rows_affected > 0) return StoredSectionVersion{std::move(v), true};
  Result<DocumentSectionVersionModel> existing =
      db.Get<DocumentSectionVersionModel>(ctx, SelectVersions() + "WHERE id = ?", v.id);
  if (!existing.ok()) {
    // Can happen when the row that blocked the insert is deleted before this read.
    if (Is(existing.error(), sqldb::ErrRecordNotFound())) return existing.error();
    return Errorf("getting existing document section version: %w", existing.error());
  }
  if (!SameContent(*existing, v)) {
    return Errorf("document section version id %s conflicts with existing content", v.id);
  }
  return StoredSectionVersion{std::move(existing).value(), false};
}

}  // namespace

Result<StoredSectionVersion>
DocumentSectionVersionRepository::InsertSectionVersionIfLatestHashChanged(
    const Context& ctx, const DocumentSectionVersionModel& version) const {
  // Checked before the transaction starts, so an incomplete version never opens one.
  PLUVO_ASSIGN_OR_RETURN(DocumentSectionVersionModel v, Normalized(version));
  StoredSectionVersion out;
  // The latest-version test and the insert must see one state; one that lost a race runs
  // again and finds the winner's version.
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<DocumentSectionVersionModel> latest = tx.Get<DocumentSectionVersionModel>(
        ctx,
        SelectVersions() + "WHERE project_id = ? AND section_id = ?" + std::string(kNewestFirst) +
            " LIMIT 1",
        v.project_id, v.section_id);
    // Not found is no failure here: the section has no version yet, and the code goes on to the
    // insert.
    if (!latest.ok() && !Is(latest.error(), sqldb::ErrRecordNotFound())) {
      return Errorf("getting latest document section version: %w", latest.error());
    }
    // The document must match as well, so a section that moved to another document gets its own
    // version even with the same hash. Comparing the normalised text catches copies whose hash
    // differs only through line ends, such as "## A\r\nbody\r\n\r\n" after "## A\nbody".
    if (latest.ok() && latest->document_id == v.document_id &&
        (latest->content_hash == v.content_hash ||
         domain::documents::NormalizeDocumentVersionMarkdown(latest->section_markdown) ==
             domain::documents::NormalizeDocumentVersionMarkdown(v.section_markdown))) {
      out = {std::move(latest).value(), false};
      // An empty Error means success, so the transaction ends normally without having written
      // anything.
      return Error();
    }
    // v is copied, not moved, because this function may run again and then needs it whole.
    PLUVO_ASSIGN_OR_RETURN(out, InsertIfAbsent(ctx, tx, v));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<StoredSectionVersion> DocumentSectionVersionRepository::CreateSectionVersionIfAbsent(
    const Context& ctx, const DocumentSectionVersionModel& version) const {
  PLUVO_ASSIGN_OR_RETURN(DocumentSectionVersionModel v, Normalized(version));
  return InsertIfAbsent(ctx, *db_, std::move(v));
}

Result<std::vector<DocumentSectionVersionModel>>
DocumentSectionVersionRepository::ListDocumentSectionVersions(const Context& ctx,
                                                              std::string_view project_id,
                                                              std::string_view section_id,
                                                              int64_t limit) const {
  const std::string project = domain::CleanProjectID(project_id);
  const std::string section = strings::TrimSpaceCopy(section_id);
  // Blank ids give an empty list without a query, not an error.
  if (project.empty() || section.empty()) return std::vector<DocumentSectionVersionModel>{};
  std::string sql =
      SelectVersions() + "WHERE project_id = ? AND section_id = ?" + std::string(kNewestFirst);
  // A limit of zero or below means no limit.
  Result<std::vector<DocumentSectionVersionModel>> rows =
      limit > 0
          ? db_->Select<DocumentSectionVersionModel>(ctx, sql + " LIMIT ?", project, section, limit)
          : db_->Select<DocumentSectionVersionModel>(ctx, sql, project, section);
  if (!rows.ok()) return Errorf("listing document section versions: %w", rows.error());
  return rows;
}

Result<DocumentSectionVersionModel> DocumentSectionVersionRepository::GetDocumentSectionVersion(
    const Context& ctx, std::string_view id) const {
  const std::string trimmed = strings::TrimSpaceCopy(id);
  // A blank id gets the same answer as an absent one, without a query.
  if (trimmed.empty()) return sqldb::ErrRecordNotFound();
  Result<DocumentSectionVersionModel> row =
      db_->Get<DocumentSectionVersionModel>(ctx, SelectVersions() + "WHERE id = ?", trimmed);
  // Not found is returned unwrapped; other errors get a prefix.
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("getting document section version: %w", row.error());
  }
  return row;
}

}  // namespace pluvo::repository::documents
