/*
 * Reads generation tasks, checks who owns them and makes several of the changes to them, all on
 * one handle and an optional account scope. The listings reduce their inputs to a condition, an
 * order and arguments and pass them to QueryTasks, which adds the account filter, runs the select
 * and lets LoadChildren fill in child rows, streamed text and library assets. ForAccount makes a
 * scoped copy, and Bind a copy that works inside a transaction. A scoped repository with a blank
 * account matches no rows. SQL text and argument lists grow side by side, so their order must stay
 * the same.
 */
#include "services/server/internal/repository/generationstore/generation_task_repository.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/library_assets.h"
#include "services/server/internal/repository/generationstore/stream_pieces.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

// Columns carry the table name, so the filter also works in the join of
// CountGeneratedAssetsByProjectSection. The second condition keeps a blank account from matching
// rows without an owner: with account '' the first half would accept them, the second refuses.
constexpr std::string_view kTaskFilter =
    " AND generation_tasks.owner_account_id = ? AND generation_tasks.owner_account_id <> ''";
constexpr std::string_view kConversationFilter =
    " AND generation_conversations.owner_account_id = ? AND "
    "generation_conversations.owner_account_id <> ''";
// For rows that are tied to an account only through their project_id; the owner is looked up in
// projects.
constexpr std::string_view kProjectFilter =
    " AND project_id IN (SELECT id FROM projects WHERE owner_account_id = ? AND "
    "owner_account_id <> '')";

// Compared with the stored status as it stands, so the entries have to match its spelling.
const std::vector<std::string> kProjectionStatuses = {"queued",  "submitting", "submitted",
                                                      "running", "pending",    "processing"};
// Tasks with one of these codes are left out of the projection listing.
const std::vector<std::string> kCoordinatorErrorCodes = {"plugin_legacy_execution",
                                                         "plugin_route_unavailable"};
// Three spellings count as completed, both when looking for tasks without assets and when counting
// assets by section.
const std::vector<std::string> kCompletedStatuses = {"completed", "succeeded", "success"};

// Zero and negative limits mean the fallback, not "no rows". Clamp(0, 10, 100) gives 10,
// Clamp(250, 10, 100) gives 100 and Clamp(25, 10, 100) gives 25.
int64_t Clamp(int64_t limit, int64_t fallback, int64_t max) {
  if (limit <= 0) return fallback;
  return std::min(limit, max);
}

// " LIMIT ? OFFSET ?" of the paged listings.
void AppendPaging(const GenerationTaskListOptions& options, std::string* tail, sqldb::Args* args) {
  int64_t limit = Clamp(options.limit, 200, 500);
  // A negative offset starts at the first row.
  int64_t offset = std::max<int64_t>(options.offset, 0);
  tail->append(" LIMIT ? OFFSET ?");
  args->push_back(sqldb::ToValue(limit));
  args->push_back(sqldb::ToValue(offset));
}

// Fills one child list of the tasks, chosen by the member pointer. The table and index column
// become part of the SQL text, so pass only fixed names.
template <typename Child>
Error LoadChildRows(const Context& ctx, sqldb::Handle& db, std::string_view table,
                    std::string_view index_column, const std::vector<std::string>& ids,
                    const std::unordered_map<std::string, GenerationTaskModel*>& by_id,
                    std::vector<Child> GenerationTaskModel::*list) {
  // Sorting happens within a chunk. That is enough because ids holds each task once, so all rows
  // of a task come from the same query.
  const std::string sql = "SELECT " + ColumnList<Child>() + " FROM " + std::string(table) +
                          " WHERE task_id IN ? ORDER BY task_id, " + std::string(index_column);
  return ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    PLUVO_ASSIGN_OR_RETURN(std::vector<Child> rows,
                           SelectArgs<Child>(ctx, db, sql, sqldb::MakeArgs(chunk)));
    for (Child& row : rows) {
      auto found = by_id.find(row.task_id);
      if (found != by_id.end()) (found->second->*list).push_back(std::move(row));
    }
    return Error();
  });
}

// Loads the references, slots and tombstones of every task, each list in index order, and
// with_library_assets the library asset of every slot.
Error LoadChildren(const Context& ctx, sqldb::Handle& db, std::vector<GenerationTaskModel>* tasks,
                   bool with_library_assets) {
  if (tasks->empty()) return Error();
  // by_id points into the vector, so tasks must not be added or moved while the children load.
  // Should an id occur twice, it is queried once and only its first task gets the reference, slot
  // and tombstone rows.
  std::vector<std::string> ids;
  std::unordered_map<std::string, GenerationTaskModel*> by_id;
  for (GenerationTaskModel& task : *tasks) {
    if (by_id.emplace(task.id, &task).second) ids.push_back(task.id);
  }
  PLUVO_TRY(LoadChildRows(ctx, db, "generation_task_references", "ref_index", ids, by_id,
                          &GenerationTaskModel::references));
  PLUVO_TRY(LoadChildRows(ctx, db, "generation_task_assets", "slot_index", ids, by_id,
                          &GenerationTaskModel::assets));
  PLUVO_TRY(LoadChildRows(ctx, db, "generation_task_deleted_slots", "slot_index", ids, by_id,
                          &GenerationTaskModel::deleted_slots));
  // Not tied to with_library_assets: every read through here gets the streamed text.
  PLUVO_TRY(internal::AppendStreamPiecesToText(ctx, db, tasks));
  if (!with_library_assets) return Error();
  std::vector<std::string> asset_ids;
  for (const GenerationTaskModel& task : *tasks) {
    // The slots loaded above supply the asset ids, so this has to follow them.
    for (const GenerationTaskAssetModel& slot : task.assets) asset_ids.push_back(slot.asset_id);
  }
  PLUVO_ASSIGN_OR_RETURN(auto assets, internal::LoadLibraryAssets(ctx, db, asset_ids));
  for (GenerationTaskModel& task : *tasks) {
    for (GenerationTaskAssetModel& slot : task.assets) {
      auto found = assets.find(slot.asset_id);
      // A slot whose asset isn't found stays in the list, with asset left as it was.
      if (found != assets.end()) slot.asset = found->second;
    }
  }
  return Error();
}

// Adds the listing's name to an error; phrase needs a %w for the cause. Rows pass unchanged.
Result<std::vector<GenerationTaskModel>> Wrapped(Result<std::vector<GenerationTaskModel>> rows,
                                                 std::string_view phrase) {
  if (!rows.ok()) return Errorf(phrase, rows.error());
  return rows;
}

}  // namespace

// The not-found kind is set on the inner error and again on the wrapper, so code that looks at
// either one gets the same answer.
Error ErrTaskAssetUnavailable() {
  return domain::generationrecords::WrapError(
      domain::generationrecords::kErrorKindNotFound,
      Error(std::string(kTaskAssetUnavailableMessage), ErrorKind::kNotFound));
}

Error ErrSelectedAssetUnavailable() {
  return domain::generationrecords::WrapError(
      domain::generationrecords::kErrorKindNotFound,
      Error(std::string(kSelectedAssetUnavailableMessage), ErrorKind::kNotFound));
}

// Trims the account and turns the scope on even when nothing is left. ForAccount(" ") thus gives a
// repository that finds nothing, not an unscoped one. The handle is passed on, so a copy made from
// a bound repository stays in the same transaction.
GenerationTaskRepository GenerationTaskRepository::ForAccount(std::string_view account_id) const {
  GenerationTaskRepository copy(db_);
  copy.account_id_ = Trimmed(account_id);
  copy.account_scoped_ = true;
  return copy;
}

// Keeps the account scope and swaps the handle, so methods that use the copy's db_ take part in
// the transaction. The copy must not be kept after the transaction body returns.
GenerationTaskRepository GenerationTaskRepository::Bind(sqldb::Handle& tx) const {
  GenerationTaskRepository copy = *this;
  // Not owned: the transaction handle lives as long as the function running in it.
  copy.db_ = std::shared_ptr<sqldb::Handle>(std::shared_ptr<sqldb::Handle>(), &tx);
  return copy;
}

GenerationTaskRepository GenerationTaskRepository::AsOwner(std::string_view owner) const {
  return ForAccount(owner);
}

// Call this after the condition and its arguments and before any ORDER BY, GROUP BY or LIMIT: it
// adds one more AND part with one placeholder. Unscoped, it adds neither text nor argument.
void GenerationTaskRepository::AppendTaskScope(std::string* sql, sqldb::Args* args) const {
  if (!account_scoped_) return;
  sql->append(kTaskFilter);
  args->push_back(sqldb::ToValue(account_id_));
}

void GenerationTaskRepository::AppendConversationScope(std::string* sql, sqldb::Args* args) const {
  if (!account_scoped_) return;
  sql->append(kConversationFilter);
  args->push_back(sqldb::ToValue(account_id_));
}

void GenerationTaskRepository::AppendProjectScope(std::string* sql, sqldb::Args* args) const {
  if (!account_scoped_) return;
  sql->append(kProjectFilter);
  args->push_back(sqldb::ToValue(account_id_));
}

// --- Ownership checks -----------------------------------------------------------------

Error GenerationTaskRepository::RequireProject(const Context& ctx, sqldb::Handle& db,
                                               std::string_view project_id) const {
  // An unscoped repository passes without a query, so success there doesn't show that the project
  // exists.
  if (!account_scoped_) return Error();
  if (account_id_.empty() || strings::TrimSpace(project_id).empty()) {
    return sqldb::ErrRecordNotFound();
  }
  // The id that is read isn't used; a missing project and one of another owner both come back as
  // the lookup's not-found error.
  return db
      .Get<std::string>(ctx,
                        "SELECT id FROM projects WHERE id = ? AND owner_account_id = ? LIMIT 1",
                        project_id, account_id_)
      .error();
}

// The same check for a task: it asks about the task's owner, not about its project, and passes
// unscoped calls without a query.
Error GenerationTaskRepository::RequireTask(const Context& ctx, sqldb::Handle& db,
                                            std::string_view task_id) const {
  if (!account_scoped_) return Error();
  if (account_id_.empty()) return sqldb::ErrRecordNotFound();
  return db
      .Get<std::string>(
          ctx, "SELECT id FROM generation_tasks WHERE id = ? AND owner_account_id = ? LIMIT 1",
          task_id, account_id_)
      .error();
}

// Tells whether the account may use an id: free ids and its own rows pass, a row of another owner
// is reported as not found. Unlike RequireTask it accepts an id that has no row yet, which suits a
// check before an insert.
Error GenerationTaskRepository::CheckIdentity(const Context& ctx, std::string_view table,
                                              std::string_view id) const {
  if (!account_scoped_ || strings::TrimSpace(id).empty()) return Error();
  // The table name is one of ours, never outside text.
  Result<std::string> owner = db_->Get<std::string>(
      ctx, "SELECT owner_account_id FROM " + std::string(table) + " WHERE id = ? LIMIT 1", id);
  if (!owner.ok()) return IsRecordNotFound(owner.error()) ? Error() : owner.error();
  // A scoped repository with a blank account is refused for any existing row, even one with no
  // owner.
  if (!account_id_.empty() && *owner == account_id_) return Error();
  return sqldb::ErrRecordNotFound();
}

Error GenerationTaskRepository::CheckTaskIdentity(const Context& ctx, std::string_view id) const {
  return CheckIdentity(ctx, "generation_tasks", id);
}

Error GenerationTaskRepository::CheckConversationIdentity(const Context& ctx,
                                                          std::string_view id) const {
  return CheckIdentity(ctx, "generation_conversations", id);
}

// Settles the owner of a task and checks that its project and conversation belong to that owner.
// Scoped, the task takes the account of the repository; unscoped, it keeps the owner it names. The
// handle is passed in, so the lookups can run in the caller's transaction.
Error GenerationTaskRepository::BindTaskOwner(const Context& ctx, sqldb::Handle& db,
                                              GenerationTaskModel* task) const {
  if (account_scoped_) {
    if (account_id_.empty()) return sqldb::ErrRecordNotFound();
    // Only a task with no owner or with this very account goes on; the comparison is exact.
    if (!task->owner_account_id.empty() && task->owner_account_id != account_id_) {
      return sqldb::ErrRecordNotFound();
    }
    task->owner_account_id = account_id_;
  }
  const std::string owner = Trimmed(task->owner_account_id);
  const std::string project = Trimmed(task->project_id.value_or(""));
  // An owned task must name a project of its owner, also when written unscoped.
  if (!owner.empty()) {
    PLUVO_TRY(AsOwner(owner).RequireProject(ctx, db, project));
  } else {
    // Unscoped and without an owner, RequireProject accepts at once.
    PLUVO_TRY(RequireProject(ctx, db, project));
  }
  const std::string conversation = Trimmed(task->conversation_id.value_or(""));
  // The conversation is optional, but when an owned task names one it has to have the same owner
  // and the same project. Conversation c1 in project p1 is refused for a task in p2.
  if (owner.empty() || conversation.empty()) return Error();
  return db
      .Get<std::string>(ctx,
                        "SELECT id FROM generation_conversations WHERE id = ? AND "
                        "owner_account_id = ? AND project_id = ? LIMIT 1",
                        conversation, owner, project)
      .error();
}

Result<GenerationTaskModel> GenerationTaskRepository::ExecutionOwner(
    const Context& ctx, std::string_view execution_id) const {
  const std::string id = Trimmed(execution_id);
  if (id.empty()) return Error("generation execution ID is required");
  // LIMIT 2 is enough to tell one match from several: none and two both fail the size test, so an
  // execution id shared by two tasks gives an error. Only three columns are read and no child rows
  // are loaded, so the returned task must not be used as a full record.
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<GenerationTaskModel> rows,
      db_->Select<GenerationTaskModel>(
          ctx,
          "SELECT owner_account_id, id, project_id FROM generation_tasks WHERE execution_id = ? "
          "LIMIT 2",
          id));
  if (rows.size() != 1) return Error("generation execution owner is unavailable");
  GenerationTaskModel& row = rows.front();
  const std::string owner = Trimmed(row.owner_account_id);
  if (!owner.empty()) {
    // An owned task counts only while its project still belongs to the same owner.
    PLUVO_TRY(AsOwner(owner).RequireProject(ctx, *db_, Trimmed(row.project_id.value_or(""))));
  }
  return std::move(row);
}

// --- Reads ------------------------------------------------------------------------------

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::QueryTasks(
    const Context& ctx, std::string where, sqldb::Args args, std::string_view tail,
    sqldb::Args tail_args, bool with_library_assets, std::string_view columns) const {
  // The listings and GetGenerationTask read their tasks through here. The condition is joined to
  // the scope with AND and gets no brackets, so one with OR at its top level must bring its own.
  // Custom columns have to include id, because the children are matched by it.
  std::string sql = "SELECT " +
                    (columns.empty() ? ColumnList<GenerationTaskModel>() : std::string(columns)) +
                    " FROM generation_tasks WHERE " + (where.empty() ? "1 = 1" : where);
  AppendTaskScope(&sql, &args);
  // The order and limit come after the scope, and so do their arguments.
  sql.append(" ").append(tail);
  for (sqldb::Value& v : tail_args) args.push_back(std::move(v));
  PLUVO_ASSIGN_OR_RETURN(std::vector<GenerationTaskModel> tasks,
                         SelectArgs<GenerationTaskModel>(ctx, *db_, sql, std::move(args)));
  PLUVO_TRY(LoadChildren(ctx, *db_, &tasks, with_library_assets));
  return tasks;
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListGenerationTasks(
    const Context& ctx, const GenerationTaskListOptions& options) const {
  // Paging placeholders go into tail_args, not args, since QueryTasks puts the account between the
  // two.
  std::string tail = "ORDER BY updated_at DESC";
  sqldb::Args tail_args;
  AppendPaging(options, &tail, &tail_args);
  return Wrapped(QueryTasks(ctx, "", {}, tail, std::move(tail_args), true),
                 "listing generation tasks: %w");
}

Result<std::vector<GenerationTaskModel>>
GenerationTaskRepository::ListGenerationTasksByConversation(
    const Context& ctx, std::string_view kind, std::string_view conversation_id,
    const GenerationTaskListOptions& options) const {
  const std::string k = Trimmed(kind);
  const std::string conversation = Trimmed(conversation_id);
  std::vector<std::string> conditions;
  sqldb::Args args;
  if (!k.empty()) {
    conditions.push_back("kind = ?");
    args.push_back(sqldb::ToValue(k));
  }
  if (!conversation.empty()) {
    conditions.push_back("conversation_id = ?");
    args.push_back(sqldb::ToValue(conversation));
  } else if (!k.empty()) {
    // A kind without a conversation lists tasks outside any conversation. With both blank there
    // are no conditions, and QueryTasks puts in 1 = 1.
    conditions.push_back("conversation_id IS NULL");
  }
  std::string tail = "ORDER BY updated_at DESC";
  sqldb::Args tail_args;
  AppendPaging(options, &tail, &tail_args);
  return Wrapped(QueryTasks(ctx, strings::JoinStrings(conditions, " AND "), std::move(args), tail,
                            std::move(tail_args), true),
                 "listing generation tasks by conversation: %w");
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListGenerationTasksByProject(
    const Context& ctx, std::string_view kind, std::string_view project_id,
    const GenerationTaskListOptions& options) const {
  // This condition is always present, so a blank project doesn't widen the listing to all
  // projects.
  std::string where = "project_id = ?";
  sqldb::Args args = sqldb::MakeArgs(domain::CleanProjectID(project_id));
  if (const std::string k = Trimmed(kind); !k.empty()) {
    where += " AND kind = ?";
    args.push_back(sqldb::ToValue(k));
  }
  std::string tail = "ORDER BY updated_at DESC";
  sqldb::Args tail_args;
  AppendPaging(options, &tail, &tail_args);
  return Wrapped(QueryTasks(ctx, where, std::move(args), tail, std::move(tail_args), true),
                 "listing generation tasks by project: %w");
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListGenerationTasksByBatch(
    const Context& ctx, std::string_view batch_id) const {
  // The batch comes back whole, without a limit, in its own order; creation time settles equal
  // indexes.
  return Wrapped(QueryTasks(ctx, "batch_id = ?", sqldb::MakeArgs(Trimmed(batch_id)),
                            "ORDER BY batch_index ASC, created_at ASC", {}, true),
                 "listing generation tasks by batch: %w");
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListAllGenerationTasks(
    const Context& ctx) const {
  return Wrapped(QueryTasks(ctx, "", {}, "ORDER BY updated_at DESC", {}, true),
                 "listing all generation tasks: %w");
}

Result<std::vector<GenerationTaskModel>>
GenerationTaskRepository::ListAllGenerationTasksByConversation(
    const Context& ctx, std::string_view conversation_id) const {
  // No order, limit or error phrase is added here, so callers can't count on the order of the
  // rows.
  return QueryTasks(ctx, "conversation_id = ?", sqldb::MakeArgs(Trimmed(conversation_id)), "", {},
                    true);
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListGenerationTasksForProjection(
    const Context& ctx, int64_t limit) const {
  // Picks unfinished tasks, oldest update first. Text tasks count only when they have an execution
  // id. COALESCE is needed because null NOT IN a list isn't true in SQL, which would drop tasks
  // whose error code is null.
  return Wrapped(QueryTasks(ctx,
                            "status IN ? AND (kind <> ? OR execution_id <> '') AND "
                            "COALESCE(error_code, '') NOT IN ?",
                            sqldb::MakeArgs(kProjectionStatuses, "text", kCoordinatorErrorCodes),
                            "ORDER BY updated_at ASC, id ASC LIMIT ?",
                            sqldb::MakeArgs(Clamp(limit, 10, 100)), true),
                 "listing generation tasks for plugin projection: %w");
}

Result<std::vector<GenerationTaskModel>> GenerationTaskRepository::ListPendingGenerationTasks(
    const Context& ctx, std::string_view kind, const std::vector<std::string>& statuses,
    int64_t limit) const {
  const std::string k = Trimmed(kind);
  const std::vector<std::string> wanted = internal::NormalizeGenerationTaskStatuses(statuses);
  // With no kind or no usable status nothing can match, so no query is run.
  if (k.empty() || wanted.empty()) return std::vector<GenerationTaskModel>{};
  return Wrapped(
      QueryTasks(ctx, "kind = ? AND status IN ?", sqldb::MakeArgs(k, wanted),
                 "ORDER BY updated_at ASC LIMIT ?", sqldb::MakeArgs(Clamp(limit, 10, 100)), true),
      "listing pending generation tasks: %w");
}

Result<std::vector<GenerationTaskModel>>
GenerationTaskRepository::ListCompletedGenerationTasksWithoutAssets(const Context& ctx,
                                                                    std::string_view kind,
                                                                    int64_t limit) const {
  const std::string k = Trimmed(kind);
  if (k.empty()) return std::vector<GenerationTaskModel>{};
  // Finds finished tasks that have a provider task id but no asset row; the comparison with ''
  // also drops null ids.
  return Wrapped(
      QueryTasks(ctx,
                 "kind = ? AND status IN ? AND provider_task_id <> '' AND NOT EXISTS (SELECT 1 "
                 "FROM generation_task_assets WHERE generation_task_assets.task_id = "
                 "generation_tasks.id)",
                 sqldb::MakeArgs(k, kCompletedStatuses), "ORDER BY updated_at ASC LIMIT ?",
                 sqldb::MakeArgs(Clamp(limit, 10, 100)), true),
      "listing completed generation tasks without assets: %w");
}

Result<std::vector<GenerationTaskModel>>
GenerationTaskRepository::ListGenerationTasksByKindRoutesAndStatuses(
    const Context& ctx, std::string_view kind, const std::vector<std::string>& route_ids,
    const std::vector<std::string>& statuses, int64_t limit) const {
  const std::string k = Trimmed(kind);
  const std::vector<std::string> routes = internal::NormalizeGenerationTaskRouteIDs(route_ids);
  const std::vector<std::string> wanted = internal::NormalizeGenerationTaskStatuses(statuses);
  // A blank filter means no rows here, not a wider search.
  if (k.empty() || routes.empty() || wanted.empty()) return std::vector<GenerationTaskModel>{};
  return Wrapped(QueryTasks(ctx, "kind = ? AND route_id IN ? AND status IN ?",
                            sqldb::MakeArgs(k, routes, wanted), "ORDER BY updated_at ASC LIMIT ?",
                            sqldb::MakeArgs(Clamp(limit, 10, 100)), true),
                 "listing generation tasks by route and status: %w");
}

Result<std::vector<GenerationTaskModel>>
GenerationTaskRepository::ListGenerationTasksByProviderAndStatuses(
    const Context& ctx, std::string_view provider, const std::vector<std::string>& statuses,
    int64_t limit) const {
  const std::string p = Trimmed(provider);
  const std::vector<std::string> wanted = internal::NormalizeGenerationTaskStatuses(statuses);
  if (p.empty() || wanted.empty()) return std::vector<GenerationTaskModel>{};
  std::string tail = "ORDER BY created_at ASC, id ASC";
  sqldb::Args tail_args;
  // Here a limit of zero or less means no limit, unlike the listings that use Clamp; 800 is cut to
  // 500.
  if (limit > 0) {
    tail += " LIMIT ?";
    tail_args.push_back(sqldb::ToValue(std::min<int64_t>(limit, 500)));
  }
  return Wrapped(QueryTasks(ctx, "provider = ? AND status IN ?", sqldb::MakeArgs(p, wanted), tail,
                            std::move(tail_args), true),
                 "listing generation tasks by provider and status: %w");
}

Result<GenerationTaskModel> GenerationTaskRepository::GetGenerationTask(const Context& ctx,
                                                                        std::string_view id) const {
  // Uses QueryTasks to get the same scope and child rows as the listings. The not-found error has
  // to be made here, as an empty list is no error there.
  Result<std::vector<GenerationTaskModel>> rows =
      QueryTasks(ctx, "id = ?", sqldb::MakeArgs(Trimmed(id)), "ORDER BY id LIMIT 1", {}, true);
  if (!rows.ok()) return Errorf("getting generation task: %w", rows.error());
  if (rows->empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows->front());
}

Result<bool> GenerationTaskRepository::GenerationTaskExists(const Context& ctx,
                                                            std::string_view id) const {
  const std::string trimmed = Trimmed(id);
  if (trimmed.empty()) return false;
  std::string sql = "SELECT COUNT(*) FROM generation_tasks WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(trimmed);
  AppendTaskScope(&sql, &args);
  Result<int64_t> n = GetArgs<int64_t>(ctx, *db_, sql, std::move(args));
  if (!n.ok()) return Errorf("checking generation task existence: %w", n.error());
  return *n > 0;
}

Result<std::string> GenerationTaskRepository::GetGenerationTaskStatus(const Context& ctx,
                                                                      std::string_view id) const {
  std::string sql = "SELECT status FROM generation_tasks WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(id));
  AppendTaskScope(&sql, &args);
  sql += " LIMIT 1";
  Result<std::string> status = GetArgs<std::string>(ctx, *db_, sql, std::move(args));
  // Not found passes without the added text, also when the task belongs to another account.
  if (!status.ok() && !IsRecordNotFound(status.error())) {
    return Errorf("loading generation task status %s: %w", id, status.error());
  }
  return status;
}

Result<int64_t> GenerationTaskRepository::CountGenerationTasksByStatuses(
    const Context& ctx, const std::vector<std::string>& statuses) const {
  const std::vector<std::string> wanted = internal::NormalizeGenerationTaskStatuses(statuses);
  if (wanted.empty()) return int64_t{0};
  // The stored status is trimmed and lowercased in SQL, so ' Running ' counts for running.
  std::string sql = "SELECT COUNT(*) FROM generation_tasks WHERE LOWER(TRIM(status)) IN ?";
  sqldb::Args args = sqldb::MakeArgs(wanted);
  AppendTaskScope(&sql, &args);
  Result<int64_t> n = GetArgs<int64_t>(ctx, *db_, sql, std::move(args));
  if (!n.ok()) return Errorf("counting generation tasks by status: %w", n.error());
  return n;
}

Result<std::vector<GenerationSectionAssetCount>>
GenerationTaskRepository::CountGeneratedAssetsByProjectSection(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view kind) const {
  const std::string project = domain::CleanProjectID(project_id);
  const std::string k = Trimmed(kind);
  if (project.empty() || k.empty()) return std::vector<GenerationSectionAssetCount>{};
  // Counts asset rows, not tasks: two completed tasks of one section with three assets and one
  // asset give 4. The condition on project_id drops asset rows without a task, although the join
  // is a left join.
  std::string sql =
      "SELECT generation_tasks.document_id AS document_id, generation_tasks.section_id AS "
      "section_id, COUNT(*) AS count FROM generation_task_assets LEFT JOIN generation_tasks ON "
      "generation_tasks.id = generation_task_assets.task_id WHERE generation_tasks.project_id = ?";
  sqldb::Args args = sqldb::MakeArgs(project);
  // The scope goes in the middle of the text, so the arguments run project, account, kind,
  // statuses.
  AppendTaskScope(&sql, &args);
  sql +=
      " AND generation_tasks.kind = ? AND LOWER(TRIM(generation_tasks.status)) IN ? AND "
      "generation_tasks.document_id IS NOT NULL AND TRIM(generation_tasks.document_id) <> '' AND "
      "generation_tasks.section_id IS NOT NULL AND TRIM(generation_tasks.section_id) <> '' "
      "GROUP BY generation_tasks.document_id, generation_tasks.section_id";
  args.push_back(sqldb::ToValue(k));
  args.push_back(sqldb::ToValue(kCompletedStatuses));
  Result<std::vector<GenerationSectionAssetCount>> rows =
      SelectArgs<GenerationSectionAssetCount>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) {
    return Errorf("counting generated %s assets by project section: %w", k, rows.error());
  }
  return rows;
}

// --- Changes ----------------------------------------------------------------------------

Result<bool> GenerationTaskRepository::CancelActiveGenerationTask(
    const Context& ctx, std::string_view id, const std::vector<std::string>& active,
    std::string_view message, const Time& at) const {
  const std::string trimmed = Trimmed(id);
  const std::vector<std::string> statuses = internal::NormalizeGenerationTaskStatuses(active);
  if (trimmed.empty() || statuses.empty()) return false;
  // The status test is part of the UPDATE, so a task that has meanwhile left the active statuses
  // isn't overwritten; no row changes and the result is false. With active {"running"}, a
  // completed task stays completed.
  std::string sql =
      "UPDATE generation_tasks SET status = 'cancelled', message = ?, error = '', "
      "error_code = '', error_type = '', retryable = ?, updated_at = ? WHERE id = ? AND "
      "LOWER(TRIM(status)) IN ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(message), false, at, trimmed, statuses);
  AppendTaskScope(&sql, &args);
  // The text streamed so far stays in the task's stream pieces, which every read appends.
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("cancelling active generation task: %w", res.error());
  return res->rows_affected > 0;
}

Result<int64_t> GenerationTaskRepository::UpdateGenerationTaskProjectID(
    const Context& ctx, std::string_view old_project_id, std::string_view new_project_id) const {
  const std::string from = domain::CleanProjectID(old_project_id);
  const std::string to = domain::CleanProjectID(new_project_id);
  // Blank or equal ids return 0 without a query, so updated_at isn't moved for nothing.
  if (from.empty() || to.empty() || from == to) return int64_t{0};
  // Checks the target project; the old one gets no check of its own, since the scope lets only the
  // account's tasks change.
  PLUVO_TRY(RequireProject(ctx, *db_, to));
  std::string sql =
      "UPDATE generation_tasks SET project_id = ?, updated_at = ? WHERE project_id = ?";
  sqldb::Args args = sqldb::MakeArgs(to, db_->Now(), from);
  AppendTaskScope(&sql, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("updating generation task project id: %w", res.error());
  return res->rows_affected;
}

Result<bool> GenerationTaskRepository::DeleteGenerationTask(const Context& ctx,
                                                            std::string_view id) const {
  const std::string trimmed = Trimmed(id);
  bool deleted = false;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    deleted = false;
    std::string sql = "DELETE FROM generation_tasks WHERE id = ?";
    sqldb::Args args = sqldb::MakeArgs(trimmed);
    AppendTaskScope(&sql, &args);
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("deleting generation task: %w", res.error());
    // The follow-ups below carry no account filter, so this return is what keeps them off a task
    // that isn't the account's. An unknown id ends here too, with false and no error.
    if (res->rows_affected == 0) return Error();
    // The schema's cascades remove these already; deleting them here as well keeps the
    // outcome independent of the cascade.
    struct FollowUp {
      std::string_view sql;
      std::string_view phrase;
    };
    static constexpr FollowUp kFollowUps[] = {
        {"UPDATE project_selected_assets SET deleted_at = ? WHERE source_task_id = ? AND "
         "deleted_at IS NULL",
         "deleting project selected assets: %w"},
        {"DELETE FROM generation_task_assets WHERE task_id = ?",
         "deleting generation task assets: %w"},
        {"DELETE FROM generation_task_deleted_slots WHERE task_id = ?",
         "deleting generation task deleted slots: %w"},
        {"DELETE FROM generation_task_attempts WHERE task_id = ?",
         "deleting generation task attempts: %w"},
        {"DELETE FROM generation_task_stream_pieces WHERE task_id = ?",
         "deleting generation task stream pieces: %w"},
    };
    for (const FollowUp& step : kFollowUps) {
      sqldb::Args step_args;
      // Only the UPDATE has a time to bind, and its placeholder comes first: now, then the id. The
      // deletes bind just the id.
      if (step.sql.starts_with("UPDATE")) step_args.push_back(sqldb::ToValue(tx.Now()));
      step_args.push_back(sqldb::ToValue(trimmed));
      if (Error e = tx.ExecArgs(ctx, step.sql, std::move(step_args)).error()) {
        return Errorf(step.phrase, e);
      }
    }
    deleted = true;
    return Error();
  });
  // The flag is set before the transaction ends, so an error from the transaction has to win over
  // it.
  if (err) return err;
  return deleted;
}

}  // namespace pluvo::repository::generationstore
