// The attempt rows of a task: one per submission, retry or cancel.
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore {

// Takes the attempt by value, so that status and time can be filled in without touching the
// caller's copy. The task is checked first, and an attempt refused there writes nothing.
Error GenerationTaskRepository::CreateGenerationTaskAttempt(
    const Context& ctx, GenerationTaskAttemptModel attempt) const {
  PLUVO_TRY(RequireTask(ctx, *db_, attempt.task_id));
  // Stored in normalized form, so " Queued " is kept as "queued" and readers need not fold case or
  // spaces.
  attempt.status = internal::NormalizeGenerationTaskStatus(attempt.status);
  // A time set by the caller is kept; only an unset one becomes the database handle's current
  // time.
  if (attempt.created_at.IsZero()) attempt.created_at = db_->Now();
  sqldb::Args args;
  AppendInsertArgs(attempt, &args);
  if (Error err =
          db_->ExecArgs(ctx, InsertSQL<GenerationTaskAttemptModel>("generation_task_attempts", 1),
                        std::move(args))
              .error()) {
    return Errorf("creating generation task attempt: %w", err);
  }
  return Error();
}

// Returns the newest attempts first, at most limit of them: 2 gives the latest two and 0 gives
// none. The task is checked before the read, so a refused task gives an error and not an empty
// list.
Result<std::vector<GenerationTaskAttemptModel>>
GenerationTaskRepository::ListGenerationTaskAttempts(const Context& ctx, std::string_view task_id,
                                                     int64_t limit) const {
  const std::string id = internal::Trimmed(task_id);
  PLUVO_TRY(RequireTask(ctx, *db_, id));
  std::string sql = "SELECT " + ColumnList<GenerationTaskAttemptModel>() +
                    " FROM generation_task_attempts WHERE task_id = ? ORDER BY created_at DESC";
  sqldb::Args args = sqldb::MakeArgs(id);
  // A negative limit is no limit.
  if (limit >= 0) {
    // The limit is bound after the task id because the arguments fill the placeholders by
    // position.
    sql += " LIMIT ?";
    args.push_back(sqldb::ToValue(limit));
  }
  Result<std::vector<GenerationTaskAttemptModel>> rows =
      SelectArgs<GenerationTaskAttemptModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing generation task attempts: %w", rows.error());
  return rows;
}

// Reads each attempt of the task without a limit. The query has no ORDER BY, so a caller that
// depends on the order must sort the rows itself.
Result<std::vector<GenerationTaskAttemptModel>>
GenerationTaskRepository::ListAllGenerationTaskAttempts(const Context& ctx,
                                                        std::string_view task_id) const {
  const std::string id = internal::Trimmed(task_id);
  PLUVO_TRY(RequireTask(ctx, *db_, id));
  Result<std::vector<GenerationTaskAttemptModel>> rows = db_->Select<GenerationTaskAttemptModel>(
      ctx,
      "SELECT " + ColumnList<GenerationTaskAttemptModel>() +
          " FROM generation_task_attempts WHERE task_id = ?",
      id);
  if (!rows.ok()) return Errorf("listing all generation task attempts: %w", rows.error());
  return rows;
}

}  // namespace pluvo::repository::generationstore
