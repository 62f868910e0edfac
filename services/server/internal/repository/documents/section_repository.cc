/*
 * Reads and maintains the rows of `document_sections`, keyed by project and section id. Observed
 * rows are cleaned, merged to one row per section, and written by multi-row upserts inside one
 * transaction. The conflict rules exist twice, as C++ in MergeRepeatedSections and as SQL in
 * SectionUpsertSQL, so a change to what a stored row keeps has to be weighed in both. A "deleted"
 * status is sticky: neither the upserts nor the marking of missing sections replaces it, and only
 * UpdateSectionMetadata can set another one.
 */
#include "services/server/internal/repository/documents/section_repository.h"

#include <array>
#include <set>
#include <unordered_map>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/pipelined_writes.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::documents {
namespace {

// "unknown" is not listed, as it is the fallback NormalizeSectionType returns for whatever is not
// found here.
constexpr std::array<std::string_view, 6> kSectionTypes = {"character", "scene",      "prop",
                                                           "reference", "screenplay", "storyboard"};
constexpr std::array<std::string_view, 5> kSectionStatuses = {
    kSectionActive, kSectionDuplicated, kSectionDetached, kSectionMissing, kSectionDeleted};

// The columns UpdateSectionMetadata may set, in the order they are written.
constexpr std::array<std::string_view, 6> kMetadataColumns = {
    "title", "status", "subtype", "updated_at", "section_type", "metadata_json"};

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string Lower(std::string_view text) {
  std::string out(strings::TrimSpace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole trimmed value has to match: " Scene " gives "scene", while "scenes" gives the
// fallback.
template <size_t N>
std::string OneOf(std::string_view value, const std::array<std::string_view, N>& allowed,
                  std::string_view fallback) {
  std::string lowered = Lower(value);
  for (std::string_view a : allowed) {
    if (lowered == a) return lowered;
  }
  return std::string(fallback);
}

// Brings the key and the normalised columns into their stored form before rows are compared or
// bound. Subtype, position, hash and times pass through as given.
DocumentSectionModel CleanObserved(DocumentSectionModel row) {
  row.project_id = domain::CleanProjectID(row.project_id);
  row.section_id = std::string(strings::TrimSpace(row.section_id));
  row.document_id = std::string(strings::TrimSpace(row.document_id));
  row.title = std::string(strings::TrimSpace(row.title));
  row.observed_title = std::string(strings::TrimSpace(row.observed_title));
  row.section_type = NormalizeSectionType(row.section_type);
  row.status = NormalizeSectionStatus(row.status);
  row.metadata_json = std::string(strings::TrimSpace(row.metadata_json));
  // Blank metadata is stored as an empty JSON object, so the column holds "{}" and not an empty
  // string for such rows.
  if (row.metadata_json.empty()) row.metadata_json = "{}";
  return row;
}

std::string SelectSections() {
  return "SELECT " + ColumnList<DocumentSectionModel>() + " FROM document_sections ";
}

}  // namespace

std::string NormalizeSectionType(std::string_view type) {
  return OneOf(type, kSectionTypes, "unknown");
}

std::string NormalizeSectionStatus(std::string_view status) {
  return OneOf(status, kSectionStatuses, kSectionActive);
}

namespace internal {

// The later row wins except for the columns the rule keeps from the earlier one. Under kObserved,
// titles "", "A", "B" for one section end as "A": the empty title gives way to "A", which then
// holds against "B". Ids are compared exactly, so callers trim them first.
std::vector<DocumentSectionModel> MergeRepeatedSections(std::vector<DocumentSectionModel> rows,
                                                        SectionUpsert rule) {
  std::vector<DocumentSectionModel> out;
  std::unordered_map<std::string, size_t> index;
  out.reserve(rows.size());
  for (DocumentSectionModel& row : rows) {
    // out.size() is the position the row will take if its id is new. For a repeated id emplace
    // changes nothing and `it` points at the earlier position.
    auto [it, fresh] = index.emplace(row.section_id, out.size());
    if (fresh) {
      out.push_back(std::move(row));
      continue;
    }
    // The reference stays valid because nothing is pushed to out before the assignment below. The
    // kept columns are copied out of `first` before it is overwritten.
    DocumentSectionModel& first = out[it->second];
    DocumentSectionModel merged = std::move(row);
    merged.subtype = first.subtype;
    merged.metadata_json = first.metadata_json;
    merged.created_at = first.created_at;
    if (rule == SectionUpsert::kObserved) {
      merged.section_type = first.section_type;
      if (!first.title.empty()) merged.title = first.title;
      if (first.status == kSectionDeleted) merged.status = first.status;
    } else {
      // A content write does not move a section between documents, so the first row's document
      // stands, while type, title and status come from the later row.
      merged.document_id = first.document_id;
    }
    first = std::move(merged);
  }
  return out;
}

// In the conflict clause `excluded` is the incoming row and `document_sections` the stored one; a
// column not named in SET keeps its stored value. The clause adds no placeholders, so the
// arguments are exactly those of the insert.
std::string SectionUpsertSQL(size_t rows, SectionUpsert rule) {
  std::string sql = InsertSQL<DocumentSectionModel>("document_sections", rows);
  sql += " ON CONFLICT (project_id, section_id) DO UPDATE SET ";
  if (rule == SectionUpsert::kObserved) {
    // observed_title follows each observation, but title is filled only while it is empty. A
    // section stored as "Act 1" and now seen as "Act One" keeps its title and records the new text
    // in observed_title.
    sql +=
        "document_id = excluded.document_id, observed_title = excluded.observed_title, "
        "heading_level = excluded.heading_level, heading_path = excluded.heading_path, "
        "line_start = excluded.line_start, line_end = excluded.line_end, "
        "content_hash = excluded.content_hash, last_seen_at = excluded.last_seen_at, "
        "updated_at = excluded.updated_at, "
        "title = CASE WHEN document_sections.title = '' THEN excluded.title "
        "ELSE document_sections.title END, "
        "status = CASE WHEN document_sections.status = 'deleted' THEN document_sections.status "
        "ELSE excluded.status END";
  } else {
    // Here the text decides type and title, so both are overwritten. document_id is left out,
    // which keeps a stored row with its document under kContentSync.
    sql +=
        "section_type = excluded.section_type, title = excluded.title, "
        "observed_title = excluded.observed_title, status = excluded.status, "
        "heading_level = excluded.heading_level, heading_path = excluded.heading_path, "
        "line_start = excluded.line_start, line_end = excluded.line_end, "
        "content_hash = excluded.content_hash, updated_at = excluded.updated_at, "
        "last_seen_at = excluded.last_seen_at";
    // The CASE has no ELSE, so a differing document gives NULL and the statement fails. Say the
    // stored row is deleted and belongs to d1: a write from d2 passes the WHERE by its second
    // condition and fails, while a write from d1 is filtered out and leaves the row as it is.
    if (rule == SectionUpsert::kContentSyncOwnRows) {
      // Checked even where the row is deleted: an id once another document's stays its.
      sql +=
          ", document_id = CASE WHEN document_sections.document_id = excluded.document_id "
          "THEN document_sections.document_id END "
          "WHERE document_sections.status <> 'deleted' OR "
          "document_sections.document_id <> excluded.document_id";
    } else {
      // A deleted section stays as it is whatever the text says now.
      sql += " WHERE document_sections.status <> 'deleted'";
    }
  }
  return sql;
}

// The pointers refer into `rows`, which outlives the call, so no row is copied to reach the other
// overload.
Error UpsertSections(const Context& ctx, sqldb::Handle& db,
                     const std::vector<DocumentSectionModel>& rows, SectionUpsert rule) {
  std::vector<const DocumentSectionModel*> each;
  each.reserve(rows.size());
  for (const DocumentSectionModel& row : rows) each.push_back(&row);
  return UpsertSections(ctx, db, each, rule);
}

// Section ids must already be unique within the list, as after MergeRepeatedSections. The first
// failing statement ends the loop and earlier ones are not undone here, so a caller that needs all
// or nothing passes a transaction handle.
Error UpsertSections(const Context& ctx, sqldb::Handle& db,
                     const std::vector<const DocumentSectionModel*>& rows, SectionUpsert rule) {
  // 900 rows go out as statements of 400, 400 and 100. An empty list runs none.
  for (size_t begin = 0; begin < rows.size(); begin += kSectionRowsPerStatement) {
    size_t end = std::min(rows.size(), begin + kSectionRowsPerStatement);
    sqldb::Args args;
    args.reserve((end - begin) * ColumnCount<DocumentSectionModel>());
    // Arguments are appended row by row, in the order of the value groups that the insert for end
    // - begin rows contains.
    for (size_t i = begin; i < end; ++i) AppendInsertArgs(*rows[i], &args);
    PLUVO_TRY(db.ExecArgs(ctx, SectionUpsertSQL(end - begin, rule), std::move(args)).error());
  }
  return Error();
}

}  // namespace internal

// The section id settles ties between rows that start on the same line, which keeps the order
// repeatable.
Result<std::vector<DocumentSectionModel>> DocumentSectionRepository::ListProjectSections(
    const Context& ctx, std::string_view project_id) const {
  auto rows = db_->Select<DocumentSectionModel>(
      ctx,
      SelectSections() +
          "WHERE project_id = ? ORDER BY document_id ASC, line_start ASC, section_id ASC",
      domain::CleanProjectID(project_id));
  if (!rows.ok()) return Errorf("listing document sections: %w", rows.error());
  return rows;
}

Result<std::vector<std::string>> DocumentSectionRepository::ListOtherDocumentSectionIDs(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  // The documents before and after the asked one, as two ranges of the document index, so
  // the asked document's own rows (and its long history of missing sections) are not read.
  const std::string project = domain::CleanProjectID(project_id);
  // The two ranges cannot overlap, so UNION ALL needs no duplicate removal. document_id is bound
  // as given, without trimming.
  auto ids = db_->Select<std::string>(
      ctx,
      "SELECT section_id FROM document_sections WHERE project_id = ? AND document_id < ? "
      "UNION ALL SELECT section_id FROM document_sections WHERE project_id = ? AND "
      "document_id > ?",
      project, document_id, project, document_id);
  if (!ids.ok()) return Errorf("listing document sections: %w", ids.error());
  return ids;
}

namespace {
// Shared by the batched and the direct read, so both apply the same test. Each binds the project,
// one chunk of ids and then the document, in that order.
constexpr char kSectionIDsOfOtherDocumentsSQL[] =
    "SELECT section_id FROM document_sections WHERE project_id = ? AND section_id IN ? AND "
    "document_id <> ?";
}  // namespace

// Each chunk of ids adds one select to the caller's batch, and all of them are given the same
// `held` vector. The callback itself reports no error, and this method has no result to return one
// in.
void DocumentSectionRepository::ReadSectionIDsOfOtherDocuments(
    sqldb::Batch& batch, std::string_view project_id, std::string_view document_id,
    const std::vector<std::string>& ids, std::vector<std::string>* held) const {
  const std::string project = domain::CleanProjectID(project_id);
  ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    batch.Select(held, kSectionIDsOfOtherDocumentsSQL, project, std::move(chunk), document_id);
    return Error();
  }).Ignore();
}

Result<std::vector<std::string>> DocumentSectionRepository::ListSectionIDsOfOtherDocuments(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const std::vector<std::string>& ids) const {
  std::vector<std::string> held;
  const std::string project = domain::CleanProjectID(project_id);
  Error err = ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    // On failure this returns from the lambda, not from the method; the error comes back through
    // ForChunks and gets its message prefix below.
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<std::string> rows,
        db_->Select<std::string>(ctx, kSectionIDsOfOtherDocumentsSQL, project, chunk, document_id));
    held.insert(held.end(), std::make_move_iterator(rows.begin()),
                std::make_move_iterator(rows.end()));
    return Error();
  });
  if (err) return Errorf("listing document sections: %w", err);
  return held;
}

Result<std::vector<DocumentSectionModel>> DocumentSectionRepository::ListProjectSectionsByDocument(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  auto rows = db_->Select<DocumentSectionModel>(
      ctx,
      SelectSections() +
          "WHERE project_id = ? AND document_id = ? ORDER BY line_start ASC, section_id ASC",
      domain::CleanProjectID(project_id), std::string(strings::TrimSpace(document_id)));
  if (!rows.ok()) return Errorf("listing document sections by document: %w", rows.error());
  return rows;
}

// Cleaning comes before merging because " s1 " and "s1" are one section only after trimming. Left
// apart, they would reach one statement with the same key, which PostgreSQL refuses.
Error DocumentSectionRepository::UpsertObservedSections(
    const Context& ctx, std::vector<DocumentSectionModel> rows) const {
  std::vector<DocumentSectionModel> clean;
  clean.reserve(rows.size());
  for (DocumentSectionModel& row : rows) {
    DocumentSectionModel c = CleanObserved(std::move(row));
    if (c.project_id.empty() || c.section_id.empty()) continue;
    clean.push_back(std::move(c));
  }
  // Returns before a transaction is opened when there were no rows or all were dropped.
  if (clean.empty()) return Error();
  clean = internal::MergeRepeatedSections(std::move(clean), internal::SectionUpsert::kObserved);
  // The statements of a long list commit together.
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) {
    return internal::UpsertSections(ctx, tx, clean, internal::SectionUpsert::kObserved);
  });
  if (err) return Errorf("upserting observed document sections: %w", err);
  return Error();
}

Result<int64_t> DocumentSectionRepository::MarkProjectSectionsMissing(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& keep,
    std::string_view observed_at) const {
  std::string project = domain::CleanProjectID(project_id);
  if (project.empty()) return int64_t{0};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& id : keep) {
    std::string trimmed(strings::TrimSpace(id));
    // insert reports whether the id is new, so blanks and repeats do not take up places in the NOT
    // IN list.
    if (!trimmed.empty() && seen.insert(trimmed).second) kept.push_back(std::move(trimmed));
  }
  Time at = domain::TimeFromString(observed_at);
  std::string sql =
      "UPDATE document_sections SET status = 'missing', updated_at = ? WHERE project_id = ? "
      "AND status <> 'deleted'";
  // An empty list needs its own statement, since PostgreSQL rejects an empty NOT IN (). With
  // nothing kept, every row that is not deleted is marked. Rows already missing match too: they
  // get the new time and are counted.
  Result<sqldb::ExecResult> res =
      kept.empty() ? db_->Exec(ctx, sql, at, project)
                   : db_->Exec(ctx, sql + " AND section_id NOT IN ?", at, project, kept);
  if (!res.ok()) return Errorf("marking document sections missing: %w", res.error());
  return res->rows_affected;
}

Result<bool> DocumentSectionRepository::UpdateSectionMetadata(
    const Context& ctx, std::string_view project_id, std::string_view section_id,
    const std::map<std::string, sqldb::Value>& updates) const {
  // An empty map is answered before the ids are looked at, so it gives true even with a blank id.
  if (updates.empty()) return true;
  std::string project = domain::CleanProjectID(project_id);
  std::string section(strings::TrimSpace(section_id));
  if (project.empty() || section.empty()) return false;
  // Column names come from the fixed list, never from the map.
  std::string sets;
  sqldb::Args args;
  // Each assignment and its argument are added together, which keeps placeholders and values
  // aligned. A map with status and title gives "title = ?, status = ?", bound as title, status,
  // project, section.
  for (std::string_view column : kMetadataColumns) {
    auto it = updates.find(std::string(column));
    if (it == updates.end()) continue;
    if (!sets.empty()) sets += ", ";
    sets.append(column).append(" = ?");
    args.push_back(it->second);
  }
  if (sets.empty()) return true;
  // The ids go last because the WHERE clause follows the SET list.
  args.push_back(sqldb::ToValue(project));
  args.push_back(sqldb::ToValue(section));
  auto res = db_->ExecArgs(
      ctx, "UPDATE document_sections SET " + sets + " WHERE project_id = ? AND section_id = ?",
      std::move(args));
  if (!res.ok()) return Errorf("updating document section metadata: %w", res.error());
  // No affected row means that the project has no such section, which is reported as false and not
  // as an error.
  return res->rows_affected > 0;
}

}  // namespace pluvo::repository::documents
