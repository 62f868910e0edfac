// Generation conversations: the ownership-guarded upsert, reads, the per-conversation task
// summary queries and the deletion of a conversation with everything its tasks own.
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

}  // namespace

// One function-local static, built on first use, so callers share the same object for as long as
// the program runs.
const Error& ErrConversationOwnershipImmutable() {
  static const Error err("generation conversation ownership is immutable");
  return err;
}

// Inserts a conversation or, when the id is taken, changes only its kind, title and updated_at.
// The owner, scope kind, context and project of the stored row have to match the new ones, and
// created_at keeps its first value. A scoped repository puts its own account on the row before
// anything is written.
Error GenerationTaskRepository::UpsertGenerationConversation(
    const Context& ctx, GenerationConversationModel row) const {
  if (account_scoped_) {
    if (account_id_.empty()) return sqldb::ErrRecordNotFound();
    const std::string owner = Trimmed(row.owner_account_id);
    // A blank owner is filled in on the next line; another account's id gets the same answer as a
    // missing record. With account_id_ "a1", owner " a1 " passes and "a2" does not.
    if (!owner.empty() && owner != account_id_) return sqldb::ErrRecordNotFound();
    row.owner_account_id = account_id_;
  }
  const std::string owner = Trimmed(row.owner_account_id);
  if (!owner.empty()) {
    // RequireProject on the owner's repository also refuses a blank project, so an owned
    // conversation can't be written without one. An unowned row skips the check.
    PLUVO_TRY(AsOwner(owner).RequireProject(ctx, *db_, Trimmed(row.project_id.value_or(""))));
  }
  // Two absent projects count as equal; SQLite spells that IS, PostgreSQL IS NOT DISTINCT
  // FROM.
  const std::string same_project =
      db_->dialect().name() == "postgres" ? "IS NOT DISTINCT FROM" : "IS";
  // The identity test sits in the WHERE of the conflict branch, so check and update are one
  // statement. For a stored c1 in project p1, an upsert of c1 with p2 fails the WHERE, changes no
  // row and ends in the zero test below. A plain = would do the same to two null projects, since
  // null = null isn't true.
  const std::string sql =
      "INSERT INTO generation_conversations (owner_account_id, id, scope_kind, project_id, "
      "context, kind, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
      "updated_at = excluded.updated_at WHERE generation_conversations.owner_account_id = "
      "excluded.owner_account_id AND generation_conversations.scope_kind = excluded.scope_kind "
      "AND generation_conversations.context = excluded.context AND "
      "generation_conversations.project_id " +
      same_project + " excluded.project_id";
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx, sql, row.owner_account_id, row.id, row.scope_kind, row.project_id, row.context,
                row.kind, row.title, row.created_at, row.updated_at);
  if (!res.ok()) return Errorf("upserting generation conversation: %w", res.error());
  if (res->rows_affected == 0) return ErrConversationOwnershipImmutable();
  return Error();
}

Result<std::vector<GenerationConversationModel>>
GenerationTaskRepository::ListGenerationConversations(const Context& ctx, std::string_view scope_id,
                                                      std::string_view kind) const {
  // The constant condition lets each optional filter start with AND. Text and arguments must grow
  // in the same order, because the placeholders are positional.
  std::string sql = "SELECT " + ColumnList<GenerationConversationModel>() +
                    " FROM generation_conversations "
                    "WHERE 1 = 1";
  sqldb::Args args;
  if (const std::string scope = Trimmed(scope_id); !scope.empty()) {
    sql += " AND scope_id = ?";
    args.push_back(sqldb::ToValue(scope));
  }
  if (const std::string k = Trimmed(kind); !k.empty()) {
    sql += " AND kind = ?";
    args.push_back(sqldb::ToValue(k));
  }
  AppendConversationScope(&sql, &args);
  sql += " ORDER BY updated_at DESC, created_at DESC";
  Result<std::vector<GenerationConversationModel>> rows =
      SelectArgs<GenerationConversationModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing generation conversations: %w", rows.error());
  return rows;
}

Result<GenerationConversationModel> GenerationTaskRepository::GetGenerationConversation(
    const Context& ctx, std::string_view id) const {
  std::string sql = "SELECT " + ColumnList<GenerationConversationModel>() +
                    " FROM generation_conversations WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(id));
  // For another account's conversation the added filter leaves no row, so the caller sees not
  // found.
  AppendConversationScope(&sql, &args);
  sql += " LIMIT 1";
  Result<GenerationConversationModel> row =
      GetArgs<GenerationConversationModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok() && !IsRecordNotFound(row.error())) {
    return Errorf("getting generation conversation: %w", row.error());
  }
  return row;
}

// Runs in one transaction: selected assets that came from the conversation's tasks get a deletion
// time, rows hanging on those tasks are deleted, then the tasks, then the conversation. An
// unscoped call that finds no conversation row returns false without an error; a scoped call fails
// with not found instead.
Result<bool> GenerationTaskRepository::DeleteGenerationConversation(const Context& ctx,
                                                                    std::string_view id) const {
  const std::string trimmed = Trimmed(id);
  if (trimmed.empty()) return Error("generation conversation id is required");
  bool deleted = false;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Set again inside the body, so that a repeated run can't keep the result of an earlier one.
    deleted = false;
    const GenerationTaskRepository bound = Bind(tx);
    // Stops a scoped delete of a conversation the account doesn't own before any row is touched.
    if (account_scoped_) PLUVO_TRY(bound.GetGenerationConversation(ctx, trimmed).error());
    // The child tables are reached through this subquery on generation_tasks, so the tasks still
    // have to be there while the steps run. Deleting them first would make each subquery empty,
    // and the steps would find nothing to change.
    std::string tasks = "SELECT id FROM generation_tasks WHERE conversation_id = ?";
    sqldb::Args task_args = sqldb::MakeArgs(trimmed);
    AppendTaskScope(&tasks, &task_args);
    struct Step {
      std::string sql;
      std::string_view phrase;
      bool stamp;  // the deletion time comes first
    };
    const Step steps[] = {
        {"UPDATE project_selected_assets SET deleted_at = ? WHERE deleted_at IS NULL AND "
         "source_task_id IN (" +
             tasks + ")",
         "deleting project selected assets by conversation: %w", true},
        {"DELETE FROM generation_task_assets WHERE task_id IN (" + tasks + ")",
         "deleting generation task assets by conversation: %w", false},
        {"DELETE FROM generation_task_deleted_slots WHERE task_id IN (" + tasks + ")",
         "deleting generation task deleted slots by conversation: %w", false},
        {"DELETE FROM generation_task_attempts WHERE task_id IN (" + tasks + ")",
         "deleting generation task attempts by conversation: %w", false},
        {"DELETE FROM generation_task_stream_pieces WHERE task_id IN (" + tasks + ")",
         "deleting generation task stream pieces by conversation: %w", false},
    };
    for (const Step& step : steps) {
      sqldb::Args args;
      // SET deleted_at comes before the subquery in the text, so the time has to be the first
      // argument. For conversation c1 and account a1 the first step binds now, c1, a1 and the
      // others bind c1, a1.
      if (step.stamp) args.push_back(sqldb::ToValue(tx.Now()));
      for (const sqldb::Value& v : task_args) args.push_back(v);
      if (Error e = tx.ExecArgs(ctx, step.sql, std::move(args)).error()) {
        return Errorf(step.phrase, e);
      }
    }
    std::string delete_tasks = "DELETE FROM generation_tasks WHERE conversation_id = ?";
    sqldb::Args args = sqldb::MakeArgs(trimmed);
    AppendTaskScope(&delete_tasks, &args);
    if (Error e = tx.ExecArgs(ctx, delete_tasks, std::move(args)).error()) {
      return Errorf("deleting generation tasks by conversation: %w", e);
    }
    std::string delete_row = "DELETE FROM generation_conversations WHERE id = ?";
    args = sqldb::MakeArgs(trimmed);
    AppendConversationScope(&delete_row, &args);
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, delete_row, std::move(args));
    if (!res.ok()) return Errorf("deleting generation conversation: %w", res.error());
    deleted = res->rows_affected > 0;
    return Error();
  });
  if (err) return err;
  return deleted;
}

// Builds the condition shared by the count and latest queries and appends its values to args. A
// kind alone means tasks outside any conversation; with both blank all tasks match. Kind "image"
// and a blank conversation give 1 = 1 AND kind = ? AND conversation_id IS NULL.
std::string GenerationTaskRepository::ConversationTaskFilter(std::string_view kind,
                                                             std::string_view conversation_id,
                                                             sqldb::Args* args) const {
  std::string where = "1 = 1";
  const std::string k = Trimmed(kind);
  const std::string conversation = Trimmed(conversation_id);
  if (!k.empty()) {
    where += " AND kind = ?";
    args->push_back(sqldb::ToValue(k));
  }
  if (!conversation.empty()) {
    where += " AND conversation_id = ?";
    args->push_back(sqldb::ToValue(conversation));
  } else if (!k.empty()) {
    where += " AND conversation_id IS NULL";
  }
  return where;
}

Result<int64_t> GenerationTaskRepository::CountGenerationTasksByConversation(
    const Context& ctx, std::string_view kind, std::string_view conversation_id) const {
  sqldb::Args args;
  std::string sql = "SELECT COUNT(*) FROM generation_tasks WHERE " +
                    ConversationTaskFilter(kind, conversation_id, &args);
  AppendTaskScope(&sql, &args);
  Result<int64_t> n = GetArgs<int64_t>(ctx, *db_, sql, std::move(args));
  if (!n.ok()) return Errorf("counting generation tasks by conversation: %w", n.error());
  return n;
}

Result<GenerationTaskModel> GenerationTaskRepository::LatestGenerationTaskByConversation(
    const Context& ctx, std::string_view kind, std::string_view conversation_id) const {
  sqldb::Args args;
  std::string where = ConversationTaskFilter(kind, conversation_id, &args);
  // Going through QueryTasks adds the account scope and loads the child rows and library assets
  // too; an empty result becomes not found here.
  Result<std::vector<GenerationTaskModel>> rows = QueryTasks(
      ctx, std::move(where), std::move(args), "ORDER BY updated_at DESC LIMIT 1", {}, true);
  if (!rows.ok()) return Errorf("getting latest generation task by conversation: %w", rows.error());
  if (rows->empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows->front());
}

}  // namespace pluvo::repository::generationstore
