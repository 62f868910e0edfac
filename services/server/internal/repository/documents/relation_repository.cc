/*
 * Stores the links between source documents or sections and the documents derived from them, and
 * can list them, delete them by document, or replace the whole set of one target. Project ids are
 * cleaned and document ids trimmed before they reach a query, and an empty project id or an absent
 * database handle is refused up front. Replacing matches given rows to stored ones by an identity
 * built from project, source, target and type rather than by row id. That lets a repeated save
 * keep the id and the recorded origin of a link it already knows.
 */
#include "services/server/internal/repository/documents/relation_repository.h"

#include <map>
#include <set>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::documents {
namespace {

constexpr std::string_view kNotConfigured = "document relation repository is not configured";

// The trailing space lets callers append their WHERE clause directly.
std::string SelectRelations() {
  return "SELECT " + ColumnList<DocumentRelationModel>() + " FROM document_relations ";
}

// Builds a one-row insert that overwrites on an id conflict. The SET list covers every column,
// created_at included, so a value that must survive has to be copied into the row before the
// write.
std::string UpsertRelationSQL() {
  std::string sql = InsertSQL<DocumentRelationModel>("document_relations", 1);
  sql += " ON CONFLICT (id) DO UPDATE SET ";
  bool first = true;
  // The fold visits the columns in SqlColumns order and puts a comma before all but the first: "id
  // = excluded.id, project_id = excluded.project_id, ...". A column added to the model is picked
  // up without a change here.
  std::apply(
      [&](const auto&... field) {
        ((sql.append(first ? "" : ", ")
              .append(field.name)
              .append(" = excluded.")
              .append(field.name),
          first = false),
         ...);
      },
      DocumentRelationModel::SqlColumns());
  return sql;
}

// Trimmed, blanks and repeats dropped, first-seen order kept.
std::vector<std::string> CompactDocumentRelationIDs(const std::vector<std::string>& ids) {
  // For example, {" a ", "", "a", "b"} becomes {"a", "b"}.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    std::string trimmed = strings::TrimSpaceCopy(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

void Trim(std::string& text) { text = strings::TrimSpaceCopy(text); }

}  // namespace

// Trims and lowercases, so " Derived_From " and "derived_from" count as one type; a blank type
// means kRelationDerivedFrom.
std::string NormalizeDocumentRelationType(std::string_view type) {
  std::string normalized = strings::ToLower(strings::TrimSpace(type));
  return normalized.empty() ? std::string(kRelationDerivedFrom) : normalized;
}

// The key by which two rows count as the same link, whatever their ids. Parts are normalized
// first, so stray spaces or letter case in the type don't make a second link.
std::string DocumentRelationIdentity(const DocumentRelationModel& row) {
  std::string key = domain::CleanProjectID(row.project_id);
  for (std::string_view part :
       {strings::TrimSpace(row.source_document_id), strings::TrimSpace(row.source_section_id),
        strings::TrimSpace(row.target_document_id)}) {
    // The NUL separator keeps neighbouring parts apart: source "ab" with section "c" differs from
    // source "a" with section "bc". An empty section still takes its place in the key.
    key.push_back('\0');
    key.append(part);
  }
  key.push_back('\0');
  key.append(NormalizeDocumentRelationType(row.relation_type));
  return key;
}

// Removes the relations in which a given document is either the target or the source, within one
// project.
Error DocumentRelationRepository::DeleteDocumentRelations(
    const Context& ctx, std::string_view project_id,
    const std::vector<std::string>& document_ids) const {
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty()) return Error("projectId is required");
  if (!db_) return Error(std::string(kNotConfigured));
  const std::vector<std::string> ids = CompactDocumentRelationIDs(document_ids);
  // The ids go out in chunks to bound the size of a statement; each chunk is bound twice, once for
  // each IN list.
  return ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    Error err = db_->Exec(ctx,
                          "DELETE FROM document_relations WHERE project_id = ? AND "
                          "(target_document_id IN ? OR source_document_id IN ?)",
                          project, chunk, chunk)
                    .error();
    if (err) return Errorf("deleting document relations: %w", err);
    return Error();
  });
}

Result<std::vector<DocumentRelationModel>> DocumentRelationRepository::ListDocumentRelations(
    const Context& ctx, std::string_view project_id, const DocumentRelationFilter& filter) const {
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty()) return Error("projectId is required");
  if (!db_) return Error(std::string(kNotConfigured));
  std::string sql = SelectRelations() + "WHERE project_id = ?";
  sqldb::Args args = {sqldb::ToValue(project)};
  // A blank filter value adds no condition, so an empty source_section_id matches relations of any
  // section, not just those without one.
  const std::pair<std::string_view, std::string_view> equalities[] = {
      {"source_document_id", strings::TrimSpace(filter.source_document_id)},
      {"source_section_id", strings::TrimSpace(filter.source_section_id)},
      {"target_document_id", strings::TrimSpace(filter.target_document_id)},
  };
  for (const auto& [column, value] : equalities) {
    if (value.empty()) continue;
    // Only the fixed column names above are joined into the SQL; values are bound. Each
    // placeholder must be added together with its argument, as the two are matched by position.
    sql += " AND " + std::string(column) + " = ?";
    args.push_back(sqldb::ToValue(std::string(value)));
  }
  // Unlike the other filters, the type always applies: a blank one lists derived relations, not
  // all types.
  sql += " AND relation_type = ?";
  args.push_back(sqldb::ToValue(NormalizeDocumentRelationType(filter.relation_type)));
  // The id comes last to settle ties, so rows created at the same time come back in a stable
  // order.
  sql += " ORDER BY created_at, source_document_id, source_section_id, id";
  Result<std::vector<DocumentRelationModel>> rows =
      SelectArgs<DocumentRelationModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing document relations: %w", rows.error());
  return rows;
}

// Makes the given list the target's set of derived relations: matching links are updated, new ones
// inserted and stored ones no longer listed deleted, in one transaction. An empty list therefore
// removes them all.
Error DocumentRelationRepository::ReplaceTargetDerivedRelations(
    const Context& ctx, std::string_view project_id, std::string_view target_document_id,
    const std::vector<DocumentRelationModel>& relations) const {
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty()) return Error("projectId is required");
  const std::string target = strings::TrimSpaceCopy(target_document_id);
  if (target.empty()) return Error("targetDocumentId is required");
  if (!db_) return Error(std::string(kNotConfigured));
  static const std::string kUpsert = UpsertRelationSQL();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<std::vector<DocumentRelationModel>> existing = tx.Select<DocumentRelationModel>(
        ctx,
        SelectRelations() + "WHERE project_id = ? AND target_document_id = ? AND relation_type = ?",
        project, target, kRelationDerivedFrom);
    if (!existing.ok()) return Errorf("listing target document relations: %w", existing.error());
    // Holds pointers into *existing, which must stay unchanged until the function is done with the
    // map.
    std::map<std::string, const DocumentRelationModel*> by_identity;
    for (const DocumentRelationModel& row : *existing) {
      by_identity.emplace(DocumentRelationIdentity(row), &row);
    }
    // kept holds the identities accepted from the list and saved_ids the row ids written; the
    // deletion pass at the end needs both.
    std::set<std::string> kept;
    std::set<std::string> saved_ids;
    const Time now = tx.Now();
    for (const DocumentRelationModel& given : relations) {
      // Works on a copy, whose project and target are overwritten, so whatever the caller put in
      // those two fields has no effect.
      DocumentRelationModel row = given;
      row.project_id = project;
      row.target_document_id = target;
      for (std::string* field :
           {&row.id, &row.source_document_id, &row.source_section_id, &row.usage, &row.created_by,
            &row.session_id, &row.run_id, &row.instruction, &row.source_content_hash,
            &row.source_snapshot_json}) {
        Trim(*field);
      }
      row.relation_type = NormalizeDocumentRelationType(row.relation_type);
      if (row.source_snapshot_json.empty()) row.source_snapshot_json = "{}";
      if (row.target_initial_version <= 0) row.target_initial_version = 1;
      // A link without a source document, or from the target to itself, is skipped without an
      // error. Being left out of kept, it doesn't protect a stored row either.
      if (row.source_document_id.empty() || row.source_document_id == target) continue;
      const std::string identity = DocumentRelationIdentity(row);
      // When the list repeats an identity, the first entry wins.
      if (!kept.insert(identity).second) continue;
      row.created_at = now;
      // A known link keeps its id, creation time and recorded origin. If the stored row has source
      // version 3 and the given one says 5, 3 stays; usage still comes from the given row.
      if (auto it = by_identity.find(identity); it != by_identity.end()) {
        const DocumentRelationModel& old = *it->second;
        row.id = old.id;
        row.created_at = old.created_at;
        row.source_document_version = old.source_document_version;
        row.source_content_hash = old.source_content_hash;
        row.target_initial_version = old.target_initial_version;
        row.source_snapshot_json = old.source_snapshot_json;
        for (auto [mine, theirs] : {std::pair{&row.created_by, &old.created_by},
                                    {&row.session_id, &old.session_id},
                                    {&row.run_id, &old.run_id},
                                    {&row.instruction, &old.instruction}}) {
          // These four change only when the caller supplies a value; a blank keeps the stored one.
          if (mine->empty()) *mine = *theirs;
        }
      }
      // Checked only after the match above, since a known link takes its stored id and may be
      // given without one.
      if (row.id.empty()) return Error("document relation id is required");
      row.updated_at = now;
      // Overwriting by id must not carry a row of another project or target over here.
      Result<DocumentRelationModel> holder =
          tx.Get<DocumentRelationModel>(ctx, SelectRelations() + "WHERE id = ?", row.id);
      // Not found is the normal case for a new id; any other read error ends the replacement.
      if (!holder.ok() && !Is(holder.error(), sqldb::ErrRecordNotFound())) {
        return Errorf("saving document relation: %w", holder.error());
      }
      if (holder.ok() && (holder->project_id != project || holder->target_document_id != target)) {
        return Errorf("saving document relation: id %s belongs to another document relation",
                      row.id);
      }
      sqldb::Args args;
      AppendInsertArgs(row, &args);
      if (Error err = tx.ExecArgs(ctx, kUpsert, std::move(args)).error()) {
        return Errorf("saving document relation: %w", err);
      }
      saved_ids.insert(row.id);
    }
    // If stored r1 came from source A and the list now gives r1 with source B, the upsert has
    // already turned r1 into the B link. A's identity is not in kept, so without saved_ids this
    // pass would delete the row just written.
    for (const DocumentRelationModel& row : *existing) {
      // A row whose id was just saved under another identity is that new row now.
      if (kept.count(DocumentRelationIdentity(row)) > 0 || saved_ids.count(row.id) > 0) continue;
      if (Error err = tx.Exec(ctx, "DELETE FROM document_relations WHERE id = ?", row.id).error()) {
        return Errorf("deleting stale document relation: %w", err);
      }
    }
    return Error();
  });
}

}  // namespace pluvo::repository::documents
