// Model preferences in the workspace-wide, per-account or per-project table.
#include <string>
#include <utility>

#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore {

// Built on the first call and shared afterwards, so every caller refers to the same error value.
const Error& ErrInvalidPreferenceOwnership() {
  static const Error err("invalid generation preference ownership or context");
  return err;
}

// Copies the whole value, so the choice between project and other preferences carries over and
// only the account changes.
GenerationPreferenceRepository GenerationPreferenceRepository::ForAccount(
    std::string_view account_id) const {
  GenerationPreferenceRepository copy = *this;
  copy.account_id_ = internal::Trimmed(account_id);
  copy.account_scoped_ = true;
  return copy;
}

// Chooses the table and its key for both reads and writes, so the two cannot disagree. Without an
// account or project the workspace table is used with no key; with an account, its table keyed by
// owner; for project preferences, the project table keyed by project id.
Result<GenerationPreferenceRepository::Target> GenerationPreferenceRepository::Resolve(
    const Context& ctx, std::string_view project_id, std::string_view context,
    std::string_view media_kind) const {
  // Comes first because the code below takes an empty account id to mean unscoped, and a blank
  // account would otherwise reach the workspace-wide row.
  if (account_scoped_ && account_id_.empty()) return sqldb::ErrRecordNotFound();
  // Exact values only: the caller has trimmed and cleaned them, and the tables' checks
  // accept nothing else.
  const bool valid = project_id.empty() != per_project_ &&
                     (context == "studio" || context == "agent") &&
                     (media_kind == "all" || media_kind == "video");
  // The first condition compares two truth values, so a project id must be given exactly when
  // preferences are per project: an empty id with per_project_ set is true against true and fails,
  // and "p1" without it is false against false and fails too.
  if (!valid) return ErrInvalidPreferenceOwnership();
  if (!per_project_) {
    if (!account_id_.empty()) {
      return Target{"account_generation_preferences", "owner_account_id", account_id_};
    }
    return Target{"generation_preferences", "", ""};
  }
  // The project table is keyed by project alone, so for a scoped value the account is checked
  // against the project before the target is handed out.
  if (!account_id_.empty()) {
    PLUVO_TRY(GenerationTaskRepository(db_)
                  .ForAccount(account_id_)
                  .RequireProject(ctx, *db_, project_id));
  }
  return Target{"project_generation_preferences", "project_id", std::string(project_id)};
}

Result<GenerationPreferenceModel> GenerationPreferenceRepository::GetGenerationPreference(
    const Context& ctx, std::string_view project_id, std::string_view context,
    std::string_view media_kind) const {
  PLUVO_ASSIGN_OR_RETURN(Target target, Resolve(ctx, project_id, context, media_kind));
  // Table and column names are put into the text because they can only be the literals from
  // Resolve; the key value is bound as an argument.
  std::string sql = "SELECT " + ColumnList<GenerationPreferenceModel>() + " FROM " + target.table +
                    " WHERE context = ? AND media_kind = ?";
  sqldb::Args args = sqldb::MakeArgs(context, media_kind);
  // The workspace table has no key column, and there context and media kind alone identify the
  // row.
  if (!target.key_column.empty()) {
    sql += " AND " + target.key_column + " = ?";
    args.push_back(sqldb::ToValue(target.key));
  }
  sql += " LIMIT 1";
  return GetArgs<GenerationPreferenceModel>(ctx, *db_, sql, std::move(args));
}

Error GenerationPreferenceRepository::UpsertGenerationPreference(
    const Context& ctx, std::string_view project_id, std::string_view context,
    std::string_view media_kind, GenerationPreferenceModel row) const {
  PLUVO_ASSIGN_OR_RETURN(Target target, Resolve(ctx, project_id, context, media_kind));
  // The arguments replace whatever the row holds, so it is stored under the values that Resolve
  // checked.
  row.context = std::string(context);
  row.media_kind = std::string(media_kind);
  const Time now = db_->Now();
  if (row.created_at.IsZero()) row.created_at = now;
  if (row.updated_at.IsZero()) row.updated_at = now;
  std::string columns = ColumnList<GenerationPreferenceModel>();
  // One placeholder for each column of the model; a column added there needs another one here. A
  // key column brings the total to ten.
  std::string placeholders = "?, ?, ?, ?, ?, ?, ?, ?, ?";
  std::string conflict = "context, media_kind";
  sqldb::Args args;
  if (!target.key_column.empty()) {
    columns = target.key_column + ", " + columns;
    placeholders = "?, " + placeholders;
    conflict += ", " + target.key_column;
    // Pushed before the row's values because its column was put at the front of the list.
    args.push_back(sqldb::ToValue(target.key));
  }
  AppendInsertArgs(row, &args);
  // The update leaves out created_at, so an existing preference keeps its creation time while its
  // choices and updated_at are replaced.
  const std::string sql =
      "INSERT INTO " + target.table + " (" + columns + ") VALUES (" + placeholders +
      ") ON CONFLICT (" + conflict +
      ") DO UPDATE SET family_ids_json = excluded.family_ids_json, route_ids_json = "
      "excluded.route_ids_json, version_ids_json = excluded.version_ids_json, "
      "route_params_json = excluded.route_params_json, style_preset_id = "
      "excluded.style_preset_id, updated_at = excluded.updated_at";
  return db_->ExecArgs(ctx, sql, std::move(args)).error();
}

}  // namespace pluvo::repository::generationstore
