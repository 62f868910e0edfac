// Notification rows, with the ownership guard of their upsert and the account condition of
// a scoped value.
#include "services/server/internal/repository/generationstore/notification_repository.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore {
namespace {

// The second condition matters for a blank account: comparing with an empty string alone would
// match the rows that have no owner, while this way a blank account matches nothing. The text
// begins with AND, so the statement must already hold a WHERE condition.
constexpr std::string_view kNotificationAccountFilter =
    " AND owner_account_id = ? AND owner_account_id <> ''";

// What the ownership guard reads of a notification's task.
struct NotificationTaskOwner {
  std::string owner_account_id;
  // Absent for a task without a project; the guard compares that as if it were blank.
  std::optional<std::string> project_id;

  static auto SqlColumns() {
    using M = NotificationTaskOwner;
    return std::make_tuple(sqldb::Col("owner_account_id", &M::owner_account_id),
                           sqldb::Col("project_id", &M::project_id));
  }
};

// Ends in WHERE, so a caller must add a first condition of its own before AppendAccountScope adds
// one that begins with AND.
std::string SelectNotifications() {
  return "SELECT " + ColumnList<GenerationNotificationModel>() +
         " FROM generation_notifications WHERE ";
}

// The given time, or now when it is blank or unreadable.
Time MarkTime(const sqldb::Handle& db, std::string_view text) {
  // Text that cannot be read as a time, such as "soon", comes back as the zero time and so turns
  // into now.
  Time at = domain::TimeFromString(text);
  return at.IsZero() ? db.Now() : at;
}

}  // namespace

// The copy shares the database handle but starts from it alone, so calling this on a scoped value
// replaces the account instead of narrowing it further. The flag is kept apart from the id so that
// a blank account stays scoped and sees no rows, where an empty id by itself would look like the
// unscoped value.
GenerationNotificationRepository GenerationNotificationRepository::ForAccount(
    std::string_view account_id) const {
  GenerationNotificationRepository copy(db_);
  copy.account_id_ = internal::Trimmed(account_id);
  copy.account_scoped_ = true;
  return copy;
}

// Adds the condition and its argument together. The placeholders are positional, so the call has
// to come after the arguments of earlier conditions are pushed and before those of later clauses
// such as LIMIT.
void GenerationNotificationRepository::AppendAccountScope(std::string* sql,
                                                          sqldb::Args* args) const {
  if (!account_scoped_) return;
  sql->append(kNotificationAccountFilter);
  args->push_back(sqldb::ToValue(account_id_));
}

// Checks the row against its task, fills in owner, project and missing times, then writes with one
// insert that turns into an update when the task already has a row. The row is taken by value
// because these steps change it.
Error GenerationNotificationRepository::UpsertGenerationNotification(
    const Context& ctx, GenerationNotificationModel row) const {
  const std::string row_owner = internal::Trimmed(row.owner_account_id);
  // The task is looked up for a scoped repository or for a row that names an owner. An unscoped
  // upsert without an owner goes straight to the write, where the owner condition of the update
  // still applies.
  if (account_scoped_ || !row_owner.empty()) {
    // Without an account condition: the guard compares the owner itself.
    Result<NotificationTaskOwner> task = db_->Get<NotificationTaskOwner>(
        ctx, "SELECT owner_account_id, project_id FROM generation_tasks WHERE id = ? LIMIT 1",
        row.task_id);
    // Passed on without added text, so a missing task reaches the caller as plain
    // record-not-found, like the refusals below.
    if (!task.ok()) return task.error();
    const std::string task_owner = internal::Trimmed(task->owner_account_id);
    // The blank account is refused before the comparison, because a task of nobody also has a
    // blank owner and the two would be equal.
    if (account_scoped_ && (account_id_.empty() || task_owner != account_id_)) {
      return sqldb::ErrRecordNotFound();
    }
    // Applies to scoped repositories too: a row naming "acct-b" is refused for a task of "acct-a",
    // even when the repository is scoped to "acct-a".
    if (!row_owner.empty() && row_owner != task_owner) return sqldb::ErrRecordNotFound();
    // Absent and blank projects count as equal and padding is ignored, so " p1 " fits a task of
    // "p1", while a row without a project does not fit it.
    if (internal::Trimmed(row.project_id.value_or("")) !=
        internal::Trimmed(task->project_id.value_or(""))) {
      return sqldb::ErrRecordNotFound();
    }
    // The trimmed owner of the task is what gets stored, so " acct-a " becomes "acct-a". The
    // update condition below and the account filter compare owners exactly and depend on this.
    row.owner_account_id = task_owner;
  }
  // Stored without padding, since the project filters of the listing and marking statements
  // compare it exactly.
  row.project_id = internal::TrimmedOrAbsent(row.project_id);
  const Time now = db_->Now();
  // A creation time only counts when the row is inserted; the update below does not set created_at
  // or id, so an existing row keeps both.
  if (row.created_at.IsZero()) row.created_at = now;
  if (row.updated_at.IsZero()) row.updated_at = now;

  sqldb::Args args;
  AppendInsertArgs(row, &args);
  // Another owner's row of the task is left alone: the update's condition fails and
  // nothing is written.
  const std::string sql =
      InsertSQL<GenerationNotificationModel>("generation_notifications", 1) +
      " ON CONFLICT (task_id) DO UPDATE SET task_kind = excluded.task_kind, task_status = "
      "excluded.task_status, project_id = excluded.project_id, title = excluded.title, "
      "description = excluded.description, asset_count = excluded.asset_count, target_json = "
      "excluded.target_json, read_at = excluded.read_at, updated_at = excluded.updated_at "
      "WHERE generation_notifications.owner_account_id = excluded.owner_account_id";
  Result<sqldb::ExecResult> done = db_->ExecArgs(ctx, sql, std::move(args));
  if (!done.ok()) return Errorf("upserting generation notification: %w", done.error());
  // No affected row means that the task's existing row has a different owner, and the caller gets
  // the same error as from the guard.
  if (done->rows_affected == 0) return sqldb::ErrRecordNotFound();
  return Error();
}

Result<GenerationNotificationModel> GenerationNotificationRepository::GetGenerationNotification(
    const Context& ctx, std::string_view id) const {
  // The id is compared as given; MarkGenerationNotificationRead trims its id before it calls this.
  std::string sql = SelectNotifications() + "id = ?";
  sqldb::Args args = sqldb::MakeArgs(id);
  AppendAccountScope(&sql, &args);
  sql += " LIMIT 1";
  Result<GenerationNotificationModel> row =
      GetArgs<GenerationNotificationModel>(ctx, *db_, sql, std::move(args));
  // Record-not-found skips the wrapping and is returned as it came.
  if (!row.ok() && !IsRecordNotFound(row.error())) {
    return Errorf("getting generation notification: %w", row.error());
  }
  return row;
}

Result<GenerationNotificationModel>
GenerationNotificationRepository::GetGenerationNotificationByTaskID(
    const Context& ctx, std::string_view task_id) const {
  // The upsert's conflict target needs task_id to be unique, so there is at most one row to find
  // here.
  std::string sql = SelectNotifications() + "task_id = ?";
  sqldb::Args args = sqldb::MakeArgs(task_id);
  AppendAccountScope(&sql, &args);
  sql += " LIMIT 1";
  Result<GenerationNotificationModel> row =
      GetArgs<GenerationNotificationModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok() && !IsRecordNotFound(row.error())) {
    return Errorf("getting generation notification by task id: %w", row.error());
  }
  return row;
}

Result<std::vector<GenerationNotificationModel>>
GenerationNotificationRepository::ListGenerationNotifications(const Context& ctx,
                                                              std::string_view project_id,
                                                              int64_t limit) const {
  // The status condition is there on every call, which lets the optional ones below begin with
  // AND.
  std::string sql = SelectNotifications() + "task_status = 'completed'";
  sqldb::Args args;
  if (std::string project = domain::CleanProjectID(project_id); !project.empty()) {
    sql += " AND project_id = ?";
    args.push_back(sqldb::ToValue(project));
  }
  // Its place fixes the order of the arguments: project "p1", account "acct-a" and a limit of 2
  // are bound as p1, acct-a, 2.
  AppendAccountScope(&sql, &args);
  sql += " ORDER BY updated_at DESC, created_at DESC";
  if (limit > 0) {
    sql += " LIMIT ?";
    args.push_back(sqldb::ToValue(limit));
  }
  Result<std::vector<GenerationNotificationModel>> rows =
      SelectArgs<GenerationNotificationModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing generation notifications: %w", rows.error());
  return rows;
}

// Updates first and then reads the row back under the same account scope. The update does not look
// at how many rows it changed; an unknown id or a row of another account shows up as
// record-not-found from the read.
Result<GenerationNotificationModel>
GenerationNotificationRepository::MarkGenerationNotificationRead(const Context& ctx,
                                                                 std::string_view id,
                                                                 std::string_view read_at) const {
  const std::string trimmed = internal::Trimmed(id);
  // A blank id is answered before any statement is sent.
  if (trimmed.empty()) return sqldb::ErrRecordNotFound();
  const Time at = MarkTime(*db_, read_at);
  std::string sql = "UPDATE generation_notifications SET read_at = ?, updated_at = ? WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(at, at, trimmed);
  AppendAccountScope(&sql, &args);
  Result<sqldb::ExecResult> done = db_->ExecArgs(ctx, sql, std::move(args));
  if (!done.ok()) return Errorf("marking generation notification read: %w", done.error());
  return GetGenerationNotification(ctx, trimmed);
}

Error GenerationNotificationRepository::MarkAllGenerationNotificationsRead(
    const Context& ctx, std::string_view project_id, std::string_view read_at) const {
  const Time at = MarkTime(*db_, read_at);
  // The NULL check keeps the time of rows already read, while marking a single row overwrites it.
  // Moving updated_at as well affects the listing, which sorts by it: the rows marked together
  // share one time and fall back to created_at for their order.
  std::string sql =
      "UPDATE generation_notifications SET read_at = ?, updated_at = ? WHERE task_status = "
      "'completed' AND read_at IS NULL";
  sqldb::Args args = sqldb::MakeArgs(at, at);
  if (std::string project = domain::CleanProjectID(project_id); !project.empty()) {
    sql += " AND project_id = ?";
    args.push_back(sqldb::ToValue(project));
  }
  AppendAccountScope(&sql, &args);
  Result<sqldb::ExecResult> done = db_->ExecArgs(ctx, sql, std::move(args));
  if (!done.ok()) return Errorf("marking generation notifications read: %w", done.error());
  // Matching no row at all is a success too.
  return Error();
}

}  // namespace pluvo::repository::generationstore
