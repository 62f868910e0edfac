// Writes of the task row: the upsert of the whole row and the narrower updates of
// admission, execution notices, asset changes and error recording.
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/stream_pieces.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

// The columns an upsert of an existing row takes from the new row. Owner, id, batch ids,
// resource type, source references and creation time keep their first value; a stored
// non-blank section version is kept too. Another owner's row is left alone.
constexpr std::string_view kUpsertUpdate =
    " ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, "
    "provider_task_id = excluded.provider_task_id, execution_id = excluded.execution_id, "
    "conversation_id = excluded.conversation_id, project_id = excluded.project_id, "
    "document_id = excluded.document_id, section_id = excluded.section_id, "
    "capability_id = excluded.capability_id, "
    "skip_default_selection = excluded.skip_default_selection, route_id = excluded.route_id, "
    "family_id = excluded.family_id, version_id = excluded.version_id, "
    "provider = excluded.provider, model = excluded.model, prompt = excluded.prompt, "
    "params_json = excluded.params_json, status = excluded.status, message = excluded.message, "
    "text = excluded.text, input_tokens = excluded.input_tokens, "
    "output_tokens = excluded.output_tokens, total_tokens = excluded.total_tokens, "
    "reasoning_tokens = excluded.reasoning_tokens, cached_tokens = excluded.cached_tokens, "
    "error = excluded.error, error_code = excluded.error_code, "
    "error_type = excluded.error_type, retryable = excluded.retryable, "
    "updated_at = excluded.updated_at, "
    "source_section_version_id = COALESCE(NULLIF(TRIM(generation_tasks.source_section_version_id), "
    "''), excluded.source_section_version_id) "
    "WHERE generation_tasks.owner_account_id = excluded.owner_account_id";

// Above this many characters of prompt and text a task row is taken to spill into overflow
// pages (a page holds about 4 KB).
constexpr int64_t kRowOverflowChars = 2000;

void NormalizeForWrite(GenerationTaskModel* task, const Time& now) {
  if (task->project_id) {
    std::string cleaned = Trimmed(domain::CleanProjectID(Trimmed(*task->project_id)));
    task->project_id = cleaned.empty() ? std::nullopt : std::optional<std::string>(cleaned);
  }
  task->source_section_version_id = internal::TrimmedOrAbsent(task->source_section_version_id);
  task->status = internal::NormalizeGenerationTaskStatus(task->status);
  if (task->source_refs_json.empty()) task->source_refs_json = "[]";
  if (task->created_at.IsZero()) task->created_at = now;
  if (task->updated_at.IsZero()) task->updated_at = now;
}

}  // namespace

Error GenerationTaskRepository::UpsertGenerationTask(const Context& ctx,
                                                     GenerationTaskModel* task) const {
  PLUVO_TRY(BindTaskOwner(ctx, *db_, task));
  NormalizeForWrite(task, db_->Now());
  std::string sql = InsertSQL<GenerationTaskModel>("generation_tasks", 1);
  sql.append(kUpsertUpdate);
  // A text that extends what is stored (the row text and its stream pieces, as the writer
  // read it) leaves the row text as it is and adds the rest as a piece, so that a streamed
  // text is not written a second time; any other text replaces row text and pieces. The
  // pieces go first, so that the pages they free take the row's text.
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> row_text,
                           internal::SettleStreamPieces(ctx, tx, task->id, task->text));
    sqldb::Args args;
    if (row_text) {
      std::string whole = std::exchange(task->text, std::move(*row_text));
      AppendInsertArgs(*task, &args);
      task->text = std::move(whole);
    } else {
      AppendInsertArgs(*task, &args);
    }
    if (tx.dialect().engine() == sqldb::Engine::kSQLite) {
      // SQLite gives a rewritten row new overflow pages before it frees the old ones, and
      // zeroes freed pages into the log: emptying a large row first lets the new one take
      // the pages it frees, so that its prompt and text are logged once, not twice. An
      // upsert that then writes nothing rolls this back with it.
      if (Error err = tx.Exec(ctx,
                              "UPDATE generation_tasks SET prompt = '', text = '' WHERE id = ? "
                              "AND length(prompt) + length(text) > ?",
                              task->id, kRowOverflowChars)
                          .error()) {
        return Errorf("upserting generation task: %w", err);
      }
    }
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, args);
    if (!res.ok()) return Errorf("upserting generation task: %w", res.error());
    if (res->rows_affected == 0) return sqldb::ErrRecordNotFound();
    return Error();
  });
}

Error GenerationTaskRepository::UpdateGenerationTaskAdmission(
    const Context& ctx, std::string_view id, const GenerationTaskAdmissionUpdate& update) const {
  std::string sql = "UPDATE generation_tasks SET params_json = ?, execution_id = ?, updated_at = ?";
  sqldb::Args args = sqldb::MakeArgs(update.params_json, update.execution_id, db_->Now());
  if (!update.status.empty()) {
    sql += ", status = ?, message = ?, error = ?, error_code = ?, error_type = '', retryable = ?";
    for (sqldb::Value& v :
         sqldb::MakeArgs(update.status, update.message, update.error, update.error_code, false)) {
      args.push_back(std::move(v));
    }
  }
  sql += " WHERE id = ?";
  args.push_back(sqldb::ToValue(Trimmed(id)));
  AppendTaskScope(&sql, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("updating generation admission: %w", res.error());
  if (res->rows_affected == 0) return sqldb::ErrRecordNotFound();
  return Error();
}

Error GenerationTaskRepository::UpdateGenerationTaskNotice(
    const Context& ctx, std::string_view id, const GenerationTaskNotice& notice) const {
  std::string sql =
      "UPDATE generation_tasks SET provider_task_id = ?, message = ?, error = ?, error_code = ?, "
      "updated_at = ? WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(notice.provider_task_id, notice.message, notice.error,
                                     notice.error_code, db_->Now(), Trimmed(id));
  AppendTaskScope(&sql, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("updating generation task notice: %w", res.error());
  if (res->rows_affected == 0) return sqldb::ErrRecordNotFound();
  return Error();
}

Result<bool> GenerationTaskRepository::UpdateGenerationTaskAssets(
    const Context& ctx, std::string_view id, std::string_view resource_type,
    std::string_view updated_at) const {
  std::string sql = "UPDATE generation_tasks SET updated_at = ?";
  sqldb::Args args = sqldb::MakeArgs(domain::TimeFromString(updated_at));
  if (const std::string type = Trimmed(resource_type); !type.empty()) {
    sql += ", resource_type = ?";
    args.push_back(sqldb::ToValue(type));
  }
  sql += " WHERE id = ?";
  args.push_back(sqldb::ToValue(Trimmed(id)));
  AppendTaskScope(&sql, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("updating generation task assets: %w", res.error());
  return res->rows_affected > 0;
}

Error GenerationTaskRepository::RecordGenerationTaskError(const Context& ctx, std::string_view id,
                                                          std::string_view error,
                                                          std::string_view code,
                                                          std::string_view type, bool retryable,
                                                          std::string_view updated_at) const {
  std::string sql =
      "UPDATE generation_tasks SET error = ?, error_code = ?, error_type = ?, retryable = ?, "
      "updated_at = ? WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(error), Trimmed(code), Trimmed(type), retryable,
                                     domain::TimeFromString(updated_at), Trimmed(id));
  AppendTaskScope(&sql, &args);
  if (Error err = db_->ExecArgs(ctx, sql, std::move(args)).error()) {
    return Errorf("recording generation task error: %w", err);
  }
  return Error();
}

}  // namespace pluvo::repository::generationstore
