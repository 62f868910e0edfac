// The guarded task write: a snapshot compared inside the transaction, and the retry of
// attempts that met a busy database or lost a serialization race.
#include <string_view>
#include <tuple>
#include <utility>

#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

// Order counts here: the same rows in another sequence are a difference, so both sides have to
// come from reads that sort their child rows alike.
template <typename T>
bool SameRows(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameColumns(a[i], b[i])) return false;
  }
  return true;
}

// Every stored column of the task and of its child lists, list by list in read order.
bool SameStoredTask(const GenerationTaskModel* expected,
                    const std::optional<GenerationTaskModel>& stored) {
  // Two absences match. A null expected therefore lets a write through only while no row is
  // stored, which is how a task is created under guard; with a row on just one side the snapshot
  // is stale.
  if (!expected || !stored) return !expected && !stored;
  return SameColumns(*expected, *stored) && SameRows(expected->references, stored->references) &&
         SameRows(expected->assets, stored->assets) &&
         SameRows(expected->deleted_slots, stored->deleted_slots);
}

// Every column of the task row but its text.
const std::string& ColumnsWithoutText() {
  // Built once, on first use, from the model's own column list, so a column added to the model is
  // read here too. The separator depends on whether out already holds a name, not on position: id,
  // text, status gives "id, status", and a leading text would leave no stray comma.
  static const std::string columns = [] {
    std::string out;
    std::apply(
        [&](const auto&... field) {
          ((field.name == std::string_view("text")
                ? void()
                : void(out.append(out.empty() ? "" : ", ").append(field.name))),
           ...);
        },
        GenerationTaskModel::SqlColumns());
    return out;
  }();
  return columns;
}

}  // namespace

std::string GenerationTaskWriteState::ProjectID() const {
  if (!task_ || !task_->project_id) return "";
  return domain::CleanProjectID(Trimmed(*task_->project_id));
}

Result<GenerationTaskWriteState> GenerationTaskRepository::ReadGenerationTaskWriteState(
    const Context& ctx, std::string_view id, std::string_view conversation_id) const {
  return ReadWriteStateOn(ctx, *db_, id, conversation_id);
}

Result<GenerationTaskWriteState> GenerationTaskRepository::ReadWrittenGenerationTaskState(
    const Context& ctx, std::string_view id, std::string_view conversation_id,
    std::string written_text) const {
  // The by-value parameter belongs to this call, so the shared reader may move the string out of
  // it.
  return ReadWriteStateOn(ctx, *db_, id, conversation_id, &written_text);
}

Result<GenerationTaskWriteState> GenerationTaskRepository::ReadWriteStateOn(
    const Context& ctx, sqldb::Handle& db, std::string_view id, std::string_view conversation_id,
    std::string* written_text) const {
  const std::string task_id = Trimmed(id);
  const std::string conv_id = Trimmed(conversation_id);

  // On the given handle, which inside a write is the transaction's.
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<GenerationTaskModel> tasks,
      Bind(db).QueryTasks(ctx, "id = ?", sqldb::MakeArgs(task_id), "ORDER BY id LIMIT 1", {},
                          /*with_library_assets=*/false,
                          written_text ? std::string_view(ColumnsWithoutText()) : ""));
  std::optional<GenerationTaskModel> task;
  if (!tasks.empty()) {
    task = std::move(tasks.front());
    // The text column was left out of the select, so the row gets the caller's string instead.
    // Without a row the string stays unused and the task stays absent.
    if (written_text) task->text = std::move(*written_text);
  }

  std::optional<GenerationConversationModel> conversation;
  // A blank id runs no query and leaves the conversation absent, which fails the guard in
  // WriteOnce if the caller does expect one.
  if (!conv_id.empty()) {
    std::string conv_sql = "SELECT " + ColumnList<GenerationConversationModel>() +
                           " FROM generation_conversations WHERE id = ?";
    sqldb::Args conv_args = sqldb::MakeArgs(conv_id);
    // Has to come between the WHERE clause and ORDER BY, since a condition added later would no
    // longer belong to the WHERE.
    AppendConversationScope(&conv_sql, &conv_args);
    conv_sql += " ORDER BY id LIMIT 1";
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<GenerationConversationModel> rows,
        SelectArgs<GenerationConversationModel>(ctx, db, conv_sql, std::move(conv_args)));
    if (!rows.empty()) conversation = std::move(rows.front());
  }
  return GenerationTaskWriteState(task_id, std::move(task), conv_id, std::move(conversation));
}

// Returns true after a committed write, false when the snapshot no longer holds, and an error
// otherwise. The stale paths leave the transaction without an error and before fn is called.
Result<bool> GenerationTaskRepository::WriteOnce(
    const Context& ctx, std::string_view id, const GenerationTaskModel* expected,
    std::string_view conversation_id, const GenerationConversationModel* expected_conversation,
    const WriteFunc& fn) const {
  bool wrote = false;
  Error err = db_->Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    wrote = false;
    // The re-read and fn both use the transaction's handle. On db_ the comparison could pass and
    // the row still change before the write.
    GenerationTaskRepository bound = Bind(tx);
    PLUVO_ASSIGN_OR_RETURN(GenerationTaskWriteState state,
                           bound.ReadWriteStateOn(ctx, tx, id, conversation_id));
    if (!SameStoredTask(expected, state.task())) return Error();
    // Only created_at is compared, so a renamed conversation still passes while one deleted and
    // made again under the same id does not. A null expected_conversation skips the check.
    if (expected_conversation && (!state.conversation() || state.conversation()->created_at !=
                                                               expected_conversation->created_at)) {
      return Error();
    }
    PLUVO_TRY(fn(bound));
    wrote = true;
    return Error();
  });
  // Looked at before wrote, because wrote is already true if the commit itself fails.
  if (err) return err;
  return wrote;
}

// fn may run up to kTaskWriteAttempts times, so anything it changes outside the repository it is
// handed must bear repeating.
Result<bool> GenerationTaskRepository::WithGenerationTaskWrite(
    const Context& ctx, std::string_view id, const GenerationTaskModel* expected,
    std::string_view conversation_id, const GenerationConversationModel* expected_conversation,
    const WriteFunc& fn) const {
  // Inside a caller's transaction the attempt is a savepoint: a busy or aborted outer
  // transaction cannot be mended by running it again.
  if (db_->InTransaction()) {
    return WriteOnce(ctx, id, expected, conversation_id, expected_conversation, fn);
  }
  for (int attempt = 1;; ++attempt) {
    if (ctx.Done()) return ctx.Err();
    Result<bool> result = WriteOnce(ctx, id, expected, conversation_id, expected_conversation, fn);
    // A failure under an ended context is reported as the context's error, not as the database
    // error it may have caused. A write that succeeded keeps its result.
    if (!result.ok() && ctx.Done()) return ctx.Err();
    // A stale snapshot is an ok result holding false, so it is not retried: the same snapshot
    // would only fail again, and the caller has to read a new one.
    if (result.ok() || !IsRetryableTransactionError(result.error()) ||
        attempt == kTaskWriteAttempts) {
      return result;
    }
    // The wait grows with the attempt: one step after the first run, two after the second. The
    // last attempt returns above and waits for nothing.
    if (ctx.WaitFor(attempt * kTaskWriteBackoffStep)) return ctx.Err();
  }
}

}  // namespace pluvo::repository::generationstore
