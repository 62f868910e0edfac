// Project selected assets: stored, checked against the project's library, listed and
// deleted softly (deleted_at set; every read here skips such rows).
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/library_assets.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

// Lists, looks up, upserts and softly deletes the assets selected for a project. Listing and
// single lookup start from SelectSelections and then fill in the library assets through
// AttachAssets. Upserting and replacing run their checks and writes inside one transaction, ending
// in an insert that turns into an update when the id exists. In account scope, further SQL
// conditions limit which rows a statement may touch, so a row of another account gives the same
// answer as one that does not exist.
constexpr std::string_view kOwnedProjectCondition =
    "project_selected_assets.project_id IN (SELECT id FROM projects WHERE owner_account_id = ?)";

// Columns an upsert of an existing selection takes from the new row; the label only when
// asked, and a stored non-blank section version stays.
constexpr std::string_view kSelectionUpdate =
    " ON CONFLICT (id) DO UPDATE SET project_id = excluded.project_id, "
    "resource_type = excluded.resource_type, resource_id = excluded.resource_id, "
    "resource_title = excluded.resource_title, asset_id = excluded.asset_id, "
    "source_type = excluded.source_type, source_task_id = excluded.source_task_id, "
    "source_slot_index = excluded.source_slot_index, "
    "source_document_id = excluded.source_document_id, sort_order = excluded.sort_order, "
    "deleted_at = excluded.deleted_at, updated_at = excluded.updated_at, ";
// The table name means the stored row, "excluded" the new one. Stored "ver-1" against new "ver-2"
// gives "ver-1"; a stored "  " trims to '', becomes NULL and lets "ver-2" in. This piece has no
// trailing comma, so it has to come last in the SET list.
constexpr std::string_view kKeepSectionVersion =
    "source_section_version_id = "
    "COALESCE(NULLIF(TRIM(project_selected_assets.source_section_version_id), ''), "
    "excluded.source_section_version_id)";

// Every column but id and created_at, for the rows of a task replaced as a whole.
constexpr std::string_view kReplaceUpdate =
    " ON CONFLICT (id) DO UPDATE SET project_id = excluded.project_id, "
    "resource_type = excluded.resource_type, resource_id = excluded.resource_id, "
    "resource_title = excluded.resource_title, label = excluded.label, "
    "asset_id = excluded.asset_id, source_type = excluded.source_type, "
    "source_task_id = excluded.source_task_id, source_slot_index = excluded.source_slot_index, "
    "source_document_id = excluded.source_document_id, "
    "source_section_version_id = excluded.source_section_version_id, "
    "sort_order = excluded.sort_order, deleted_at = excluded.deleted_at, "
    "updated_at = excluded.updated_at";

// The text already ends in a WHERE clause, so callers add further conditions with AND.
std::string SelectSelections() {
  return "SELECT " + ColumnList<ProjectSelectedAssetModel>("project_selected_assets") +
         " FROM project_selected_assets WHERE project_selected_assets.deleted_at IS NULL";
}

// Loads the library assets of the whole list with one call, then hands them out by id. A selection
// whose asset is not found keeps an empty asset and is no error.
Error AttachAssets(const Context& ctx, sqldb::Handle& db,
                   std::vector<ProjectSelectedAssetModel>* rows) {
  std::vector<std::string> ids;
  for (const ProjectSelectedAssetModel& row : *rows) ids.push_back(row.asset_id);
  PLUVO_ASSIGN_OR_RETURN(auto assets, internal::LoadLibraryAssets(ctx, db, ids));
  for (ProjectSelectedAssetModel& row : *rows) {
    auto found = assets.find(row.asset_id);
    if (found != assets.end()) row.asset = found->second;
  }
  return Error();
}

// Turns the outcome of a soft delete into "was something deleted". False covers an unknown id, a
// row deleted earlier and one outside the account scope. The phrase needs a %w for the cause.
Result<bool> Marked(Result<sqldb::ExecResult> res, std::string_view phrase) {
  if (!res.ok()) return Errorf(phrase, res.error());
  return res->rows_affected > 0;
}

}  // namespace

// Writes belong to the transaction only when fn makes them through the repository it is given.
// That repository is a local of this call, so fn must not keep a reference to it.
Error GenerationTaskRepository::WithSelectionWrite(const Context& ctx, const WriteFunc& fn) const {
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    GenerationTaskRepository bound = Bind(tx);
    return fn(bound);
  });
}

Result<std::vector<ProjectSelectedAssetModel>> GenerationTaskRepository::ListProjectSelectedAssets(
    const Context& ctx, std::string_view project_id) const {
  const std::string project = domain::CleanProjectID(project_id);
  // This check comes before the shortcut for an empty id, so its error wins over the empty list.
  PLUVO_TRY(RequireProject(ctx, *db_, project));
  if (project.empty()) return std::vector<ProjectSelectedAssetModel>{};
  // The asset id settles ties in creation time, which do occur: rows replaced for a task without
  // times of their own share one clock reading.
  Result<std::vector<ProjectSelectedAssetModel>> rows = db_->Select<ProjectSelectedAssetModel>(
      ctx,
      SelectSelections() +
          " AND project_selected_assets.project_id = ? ORDER BY "
          "project_selected_assets.created_at ASC, project_selected_assets.asset_id ASC",
      project);
  if (rows.ok()) {
    // A failed asset load takes the place of the rows, so both failures get the same context text
    // below.
    if (Error err = AttachAssets(ctx, *db_, &*rows)) rows = err;
  }
  if (!rows.ok()) return Errorf("listing project selected assets: %w", rows.error());
  return rows;
}

Result<ProjectSelectedAssetModel> GenerationTaskRepository::GetProjectSelectedAsset(
    const Context& ctx, std::string_view id) const {
  std::string sql = SelectSelections() + " AND id = ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(id));
  // The scope condition must be added after the id and before ORDER BY, to keep the SQL valid and
  // the arguments in placeholder order.
  AppendProjectScope(&sql, &args);
  sql += " ORDER BY id LIMIT 1";
  Result<std::vector<ProjectSelectedAssetModel>> rows =
      SelectArgs<ProjectSelectedAssetModel>(ctx, *db_, sql, std::move(args));
  if (rows.ok()) {
    if (Error err = AttachAssets(ctx, *db_, &*rows)) rows = err;
  }
  if (!rows.ok()) return Errorf("getting project selected asset: %w", rows.error());
  // A list query reports no match as an empty list, so the record-not-found error is made here,
  // unwrapped.
  if (rows->empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows->front());
}

Result<bool> GenerationTaskRepository::HasProjectSelectedAssetForResource(
    const Context& ctx, std::string_view project_id, std::string_view resource_type,
    std::string_view resource_id, std::string_view source_document_id,
    std::string_view media_kind) const {
  const std::string project = domain::CleanProjectID(project_id);
  const std::string type = Trimmed(resource_type);
  const std::string resource = Trimmed(resource_id);
  const std::string document = Trimmed(source_document_id);
  const std::string kind = Trimmed(media_kind);
  // Blank input is answered with false before the project check, so it cannot fail. The document
  // is not among the required values; without it the search covers all documents.
  if (project.empty() || type.empty() || resource.empty() || kind.empty()) return false;
  PLUVO_TRY(RequireProject(ctx, *db_, project));
  // The condition on library_assets.kind drops selections whose library asset is gone, since their
  // kind is NULL after the left join.
  std::string sql =
      "SELECT COUNT(*) FROM project_selected_assets LEFT JOIN library_assets ON "
      "library_assets.id = project_selected_assets.asset_id WHERE "
      "project_selected_assets.deleted_at IS NULL AND project_selected_assets.project_id = ? AND "
      "project_selected_assets.resource_type = ? AND project_selected_assets.resource_id = ? AND "
      "library_assets.kind = ?";
  sqldb::Args args = sqldb::MakeArgs(project, type, resource, kind);
  // Selections that name no document count for every document. Asked for "doc", rows with NULL, ''
  // or "doc" match and a row with "doc2" does not.
  if (!document.empty()) {
    sql +=
        " AND (project_selected_assets.source_document_id IS NULL OR "
        "project_selected_assets.source_document_id = '' OR "
        "project_selected_assets.source_document_id = ?)";
    args.push_back(sqldb::ToValue(document));
  }
  Result<int64_t> n = GetArgs<int64_t>(ctx, *db_, sql, std::move(args));
  if (!n.ok()) return Errorf("checking project selected asset for resource: %w", n.error());
  return *n > 0;
}

Error GenerationTaskRepository::UpsertProjectSelectedAsset(const Context& ctx,
                                                           ProjectSelectedAssetModel row,
                                                           bool overwrite_label) const {
  row.project_id = domain::CleanProjectID(row.project_id);
  PLUVO_TRY(RequireProject(ctx, *db_, row.project_id));
  row.source_section_version_id = internal::TrimmedOrAbsent(row.source_section_version_id);
  row.id = Trimmed(row.id);
  row.asset_id = Trimmed(row.asset_id);
  // A row without id, asset or project is skipped and reported as success, but only after the
  // project check has passed.
  if (row.id.empty() || row.asset_id.empty() || row.project_id.empty()) return Error();
  // The attached asset is filled in by reads, so a row that was read and is written back drops it
  // here.
  row.asset.reset();

  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<std::string> mode = tx.Get<std::string>(
        ctx, "SELECT storage_mode FROM projects WHERE id = ? LIMIT 1", row.project_id);
    // A project without a row is no error at this point. It is handled like the other storage
    // modes, which skip the section and asset checks.
    if (!mode.ok() && !IsRecordNotFound(mode.error())) return mode.error();
    if (mode.ok() && *mode == projects::kStorageModeDocumentDB) {
      // In account scope the resource id must name an active level-two section of the source
      // document. An absent document or resource id is bound as '' and is looked up like any other
      // value.
      if (account_scoped_) {
        PLUVO_ASSIGN_OR_RETURN(
            int64_t sections,
            tx.Get<int64_t>(ctx,
                            "SELECT COUNT(*) FROM document_sections WHERE project_id = ? AND "
                            "document_id = ? AND section_id = ? AND status = 'active' AND "
                            "heading_level = 2",
                            row.project_id, Trimmed(row.source_document_id.value_or("")),
                            Trimmed(row.resource_id.value_or(""))));
        if (sections != 1) return sqldb::ErrRecordNotFound();
      }
      // The asset must be ready and linked to this project, and in account scope also owned by the
      // account. EXISTS keeps the count from growing when an asset has several links, so the test
      // for exactly 1 holds.
      std::string sql =
          "SELECT COUNT(*) FROM library_assets WHERE id = ? AND storage_status = 'ready' AND "
          "EXISTS (SELECT 1 FROM library_project_assets p WHERE p.asset_id = library_assets.id "
          "AND p.project_id = ?)";
      sqldb::Args args = sqldb::MakeArgs(row.asset_id, row.project_id);
      if (account_scoped_) {
        sql += " AND owner_account_id = ?";
        args.push_back(sqldb::ToValue(account_id_));
      }
      PLUVO_ASSIGN_OR_RETURN(int64_t assets, GetArgs<int64_t>(ctx, tx, sql, std::move(args)));
      if (assets != 1) return ErrSelectedAssetUnavailable();
    }

    const Time now = tx.Now();
    if (row.created_at.IsZero()) row.created_at = now;
    if (row.updated_at.IsZero()) row.updated_at = now;
    std::string sql = InsertSQL<ProjectSelectedAssetModel>("project_selected_assets", 1);
    // The pieces must keep this order: the first two end in a comma, the last does not. deleted_at
    // comes from the new row, so upserting a softly deleted id without it brings the selection
    // back. created_at is not in the list and stays as stored.
    sql.append(kSelectionUpdate);
    if (overwrite_label) sql.append("label = excluded.label, ");
    sql.append(kKeepSectionVersion);
    sqldb::Args args;
    AppendInsertArgs(row, &args);
    // This WHERE belongs to DO UPDATE and tests the project of the stored row, so an id held by
    // another account's project is left unchanged. A plain insert is not filtered by it. Its
    // placeholder is the last one, hence the argument goes last.
    if (account_scoped_) {
      sql.append(" WHERE ").append(kOwnedProjectCondition);
      args.push_back(sqldb::ToValue(account_id_));
    }
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("upserting project selected asset: %w", res.error());
    // No affected row means the id exists but the ownership condition refused the update.
    if (res->rows_affected == 0) return sqldb::ErrRecordNotFound();
    return Error();
  });
}

Result<bool> GenerationTaskRepository::DeleteProjectSelectedAsset(const Context& ctx,
                                                                  std::string_view id) const {
  const std::string trimmed = Trimmed(id);
  if (trimmed.empty()) return false;
  // Asking for deleted_at IS NULL makes a second delete return false and keeps the time of the
  // first.
  std::string sql =
      "UPDATE project_selected_assets SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
  sqldb::Args args = sqldb::MakeArgs(db_->Now(), trimmed);
  AppendProjectScope(&sql, &args);
  return Marked(db_->ExecArgs(ctx, sql, std::move(args)), "deleting project selected asset: %w");
}

// Marks all live selections made from one slot of a task, and returns true if there was at least
// one. Slot 0 is valid; a negative slot gives false without a query.
Result<bool> GenerationTaskRepository::DeleteProjectSelectedAssetByTaskSlot(
    const Context& ctx, std::string_view project_id, std::string_view resource_type,
    std::string_view task_id, int64_t slot) const {
  const std::string project = domain::CleanProjectID(project_id);
  const std::string type = Trimmed(resource_type);
  const std::string task = Trimmed(task_id);
  if (project.empty() || type.empty() || task.empty() || slot < 0) return false;
  std::string sql =
      "UPDATE project_selected_assets SET deleted_at = ? WHERE project_id = ? AND "
      "resource_type = ? AND source_task_id = ? AND source_slot_index = ? AND deleted_at IS NULL";
  sqldb::Args args = sqldb::MakeArgs(db_->Now(), project, type, task, slot);
  AppendProjectScope(&sql, &args);
  return Marked(db_->ExecArgs(ctx, sql, std::move(args)),
                "deleting project selected asset by task slot: %w");
}

// After success the live selections of the task are the given rows. An error at any step returns
// out of the transaction, so earlier selections are not lost halfway. The ids in the list must
// differ, because PostgreSQL refuses to update one row twice in a single upsert.
Error GenerationTaskRepository::ReplaceProjectSelectedAssetRowsForTask(
    const Context& ctx, std::string_view task_id,
    const std::vector<ProjectSelectedAssetModel>& rows) const {
  const std::string task = Trimmed(task_id);
  if (task.empty()) return Error();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    GenerationTaskRepository bound = Bind(tx);
    PLUVO_TRY(bound.RequireTask(ctx, tx, task));
    // All rows are checked before the first write. For task "t1", one row that names "t2" or no
    // task refuses the whole list.
    for (const ProjectSelectedAssetModel& row : rows) {
      if (!row.source_task_id || Trimmed(*row.source_task_id) != task) {
        return sqldb::ErrRecordNotFound();
      }
      PLUVO_TRY(bound.RequireProject(ctx, tx, row.project_id));
    }
    const Time now = tx.Now();
    // The live rows are marked first. The insert below then revives those whose id is given again,
    // because it copies deleted_at from the new row; in the other order the new rows would be
    // marked as well.
    if (Error err = tx.Exec(ctx,
                            "UPDATE project_selected_assets SET deleted_at = ? WHERE "
                            "source_task_id = ? AND deleted_at IS NULL",
                            now, task)
                        .error()) {
      return Errorf("deleting project selected asset rows: %w", err);
    }
    // An empty list is a valid way to clear the task's selections; there is no insert to build for
    // zero rows.
    if (rows.empty()) return Error();
    std::string sql = InsertSQL<ProjectSelectedAssetModel>("project_selected_assets", rows.size());
    sql.append(kReplaceUpdate);
    sqldb::Args args;
    // Each row is copied because the list is const. Unlike the single upsert, updated_at is set to
    // now even when the caller gave a time.
    for (ProjectSelectedAssetModel row : rows) {
      row.asset.reset();
      if (row.created_at.IsZero()) row.created_at = now;
      row.updated_at = now;
      AppendInsertArgs(row, &args);
    }
    if (account_scoped_) {
      sql.append(" WHERE ").append(kOwnedProjectCondition);
      args.push_back(sqldb::ToValue(account_id_));
    }
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("creating project selected asset rows: %w", res.error());
    // Each inserted or updated row counts once. Three rows given and two affected means the
    // ownership condition refused one, and the error also undoes the soft delete above.
    if (res->rows_affected != static_cast<int64_t>(rows.size())) return sqldb::ErrRecordNotFound();
    return Error();
  });
}

}  // namespace pluvo::repository::generationstore
