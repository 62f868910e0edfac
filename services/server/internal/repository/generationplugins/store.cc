/*
 * Keeps tasks in two SQL tables and guards them with a lock file and a revision check. Create and
 * Update both go through Write, which encodes the task and changes both rows in one transaction;
 * Get, List and RecoveryPage go through Read, which joins the rows and decodes each pair.
 * RecoveryHighWater and Busy query the columns alone and decode nothing. Operations hold the mutex
 * shared while they use the database, so Close, which takes it exclusively, waits for them before
 * it gives up the lock file.
 */
#include "services/server/internal/repository/generationplugins/store.h"

#include <limits>
#include <mutex>

#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "services/server/internal/repository/generationplugins/execution_codec.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationplugins {
namespace {

using generationengine::tasks::ErrRevisionConflict;
using generationengine::tasks::ErrTaskNotFound;
using generationengine::tasks::Task;

// Revisions and queue orders are unsigned in a task but signed 64-bit in the table, so
// 9223372036854775807 is the largest that survives the cast.
constexpr uint64_t kMaxStoredInteger = std::numeric_limits<int64_t>::max();

// A duplicate inserts nothing and raises no SQL error; Write sees zero affected rows and reports a
// revision conflict.
constexpr char kInsertExecution[] =
    "INSERT INTO generation_plugin_executions (id, revision, status, queue_order, provider, "
    "plugin_id, target_id, needs_recovery, busy, payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING";
// The queue order is part of the match: it never changes after creation.
constexpr char kUpdateExecution[] =
    "UPDATE generation_plugin_executions SET revision = ?, status = ?, queue_order = ?, "
    "provider = ?, plugin_id = ?, target_id = ?, needs_recovery = ?, busy = ?, payload = ? "
    "WHERE id = ? AND revision = ? AND queue_order = ?";
// Large results and queued inputs are rewritten only when they changed.
constexpr char kUpsertPayload[] =
    "INSERT INTO generation_plugin_execution_payloads (id, digest, result_json, pending_json) "
    "VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET digest = excluded.digest, "
    "result_json = excluded.result_json, pending_json = excluded.pending_json "
    "WHERE generation_plugin_execution_payloads.digest <> excluded.digest";
// The left join keeps an execution whose payload row is gone, so decoding refuses it instead of
// the task silently dropping out of a list. The column order must match the Scan in Read, and the
// trailing space lets Read append its clause.
constexpr char kSelectExecutions[] =
    "SELECT e.id, e.revision, e.status, e.queue_order, e.provider, e.plugin_id, e.target_id, "
    "e.needs_recovery, e.busy, e.payload, p.id, p.digest, p.result_json, p.pending_json "
    "FROM generation_plugin_executions e "
    "LEFT JOIN generation_plugin_execution_payloads p ON p.id = e.id ";

}  // namespace

const Error& ErrExecutionsOwnedElsewhere() {
  static const Error err = Sentinel("workspace plugin executions are already owned by another host",
                                    ErrorKind::kConflict);
  return err;
}

const Error& ErrStoreClosed() {
  static const Error err = Sentinel("plugin execution store is closed", ErrorKind::kUnavailable);
  return err;
}

Result<std::shared_ptr<Store>> Store::Open(std::shared_ptr<sqldb::Handle> db,
                                           const std::string& lock_path) {
  if (!db || lock_path.empty()) {
    return Error("plugin execution database and lock path are required");
  }
  // The directory has to exist before a lock file can be created in it.
  PLUVO_TRY(MkdirAll(filepath::Dir(lock_path), 0700));
  Result<platform::filelock::Lock> lock = platform::filelock::Try(lock_path);
  if (!lock.ok()) {
    // Only a lock held by someone else becomes the ownership error; other failures, such as a path
    // that cannot be opened, are passed on as they are.
    if (Is(lock.error(), platform::filelock::ErrDirectoryInUse)) {
      return ErrExecutionsOwnedElsewhere();
    }
    return lock.error();
  }
  return std::shared_ptr<Store>(new Store(std::move(db), std::move(lock).value()));
}

// After an explicit Close this does nothing; otherwise it releases the lock file and drops the
// error, which a destructor cannot return.
Store::~Store() { Close().Ignore(); }

Error Store::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Error();
  // Set before the release, so the store refuses work even when releasing fails. That error is
  // reported once; a second Close returns success.
  closed_ = true;
  return lock_.Close();
}

// An expected revision of 0 stands for "no row yet", so a new task must carry revision 1.
Error Store::Create(const Context& ctx, const Task& task) { return Write(ctx, task, 0); }

Error Store::Update(const Context& ctx, const Task& task, uint64_t expected_revision) {
  return Write(ctx, task, expected_revision);
}

// Writes one step of a task: expected is the revision the caller last saw, and the task must
// already carry the next one. With 0 it inserts, otherwise it updates the row still at that
// revision. Going from 4 to 5 means expected 4 and task.revision 5; if another writer has stored 5
// already, no row matches and the caller gets a conflict.
Error Store::Write(const Context& ctx, const Task& task, uint64_t expected) {
  std::shared_lock lock(mu_);
  if (closed_) return ErrStoreClosed();
  // Bounding expected first keeps expected + 1 within the signed column. Queue order 0 is refused
  // because RecoveryHighWater returns 0 for an empty table and recovery pages start strictly above
  // their cursor.
  if (task.version != generationengine::tasks::kTaskVersion || task.id.empty() ||
      expected >= kMaxStoredInteger || task.revision != expected + 1 || task.queue_order == 0 ||
      task.queue_order > kMaxStoredInteger) {
    return ErrRevisionConflict();
  }
  PLUVO_ASSIGN_OR_RETURN(EncodedExecution rows, EncodeExecution(task));
  const Model& e = rows.execution;
  const PayloadModel& p = rows.payload;
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<sqldb::ExecResult> changed =
        expected == 0
            ? tx.Exec(ctx, kInsertExecution, e.id, e.revision, e.status, e.queue_order, e.provider,
                      e.plugin_id, e.target_id, e.needs_recovery, e.busy, e.payload)
            : tx.Exec(ctx, kUpdateExecution, e.revision, e.status, e.queue_order, e.provider,
                      e.plugin_id, e.target_id, e.needs_recovery, e.busy, e.payload, e.id,
                      static_cast<int64_t>(expected), e.queue_order);
    if (!changed.ok()) return changed.error();
    // For an update, zero rows can mean a missing id, a stale revision or a different queue order;
    // the caller gets the same conflict for all three. Returning here leaves the payload row
    // untouched.
    if (changed->rows_affected != 1) return ErrRevisionConflict();
    // The row count is not checked here, since an unchanged digest rightly updates zero rows.
    return tx.Exec(ctx, kUpsertPayload, p.id, p.digest, p.result_json, p.pending_json).error();
  });
}

// The clause is joined to the SQL as text, so values belong in args and where must stay a fixed
// string. This method takes the shared lock, so its callers must not hold it already: locking a
// std::shared_mutex twice on one thread is undefined.
Result<std::vector<Task>> Store::Read(const Context& ctx, const std::string& where,
                                      sqldb::Args args) {
  std::shared_lock lock(mu_);
  if (closed_) return ErrStoreClosed();
  std::vector<Task> tasks;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Each run of the callback starts from an empty list, so a repeated run could not return rows
    // twice.
    tasks.clear();
    return tx.QueryArgs(ctx, kSelectExecutions + where, args, [&](const sqldb::Row& row) -> Error {
      Model execution;
      // These come from the joined side and are null when there is no payload row; the id alone
      // decides whether one exists.
      std::optional<std::string> payload_id, digest, result_json, pending_json;
      PLUVO_TRY(row.Scan(&execution.id, &execution.revision, &execution.status,
                         &execution.queue_order, &execution.provider, &execution.plugin_id,
                         &execution.target_id, &execution.needs_recovery, &execution.busy,
                         &execution.payload, &payload_id, &digest, &result_json, &pending_json));
      std::optional<PayloadModel> payload;
      if (payload_id) {
        payload = PayloadModel{.id = *payload_id,
                               .digest = digest.value_or(""),
                               .result_json = result_json.value_or(""),
                               .pending_json = pending_json.value_or("")};
      }
      // One refused row ends the query with its error, so a caller gets the whole list or none of
      // it.
      PLUVO_ASSIGN_OR_RETURN(Task task, DecodeExecution(execution, payload ? &*payload : nullptr));
      tasks.push_back(std::move(task));
      return Error();
    });
  });
  if (err) return err;
  return tasks;
}

Result<Task> Store::Get(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<Task> tasks,
                         Read(ctx, "WHERE e.id = ? LIMIT 1", {sqldb::ToValue(id)}));
  if (tasks.empty()) return ErrTaskNotFound();
  return std::move(tasks.front());
}

Result<std::vector<Task>> Store::List(const Context& ctx) { return Read(ctx, "ORDER BY e.id", {}); }

Result<std::vector<Task>> Store::RecoveryPage(const Context& ctx, uint64_t after, int limit) {
  if (limit < 1 || limit > generationengine::tasks::kMaxRecoveryPage) {
    return Error("recovery page limit must be 1-256");
  }
  // Nothing lies above the largest storable order.
  if (after >= kMaxStoredInteger) return std::vector<Task>{};
  // The cursor is exclusive: pass the queue order of the last task received to get the next page.
  // With recoverable orders 2, 4 and 6, after 2 returns 4 and 6.
  return Read(
      ctx, "WHERE e.needs_recovery = 1 AND e.queue_order > ? ORDER BY e.queue_order LIMIT ?",
      {sqldb::ToValue(static_cast<int64_t>(after)), sqldb::ToValue(static_cast<int64_t>(limit))});
}

Result<uint64_t> Store::RecoveryHighWater(const Context& ctx) {
  std::shared_lock lock(mu_);
  if (closed_) return ErrStoreClosed();
  // The maximum covers all executions, including those that need no recovery. COALESCE turns the
  // null of an empty table into 0.
  PLUVO_ASSIGN_OR_RETURN(int64_t high,
                         db_->Get<int64_t>(ctx,
                                           "SELECT COALESCE(MAX(queue_order), 0) FROM "
                                           "generation_plugin_executions"));
  return static_cast<uint64_t>(high);
}

// Empty filter fields add no condition and the others must all match, so an empty filter asks
// whether anything is busy. The stored flag alone is consulted, so a row that Read would refuse
// still counts.
Result<bool> Store::Busy(const Context& ctx, const generationengine::tasks::BusyFilter& filter) {
  std::shared_lock lock(mu_);
  if (closed_) return ErrStoreClosed();
  std::string sql = "SELECT id FROM generation_plugin_executions WHERE busy = 1";
  sqldb::Args args;
  if (!filter.plugin_id.empty()) {
    sql += " AND plugin_id = ?";
    args.push_back(sqldb::ToValue(filter.plugin_id));
  }
  if (!filter.provider.empty()) {
    sql += " AND provider = ?";
    args.push_back(sqldb::ToValue(filter.provider));
  }
  if (!filter.target_id.empty()) {
    sql += " AND target_id = ?";
    args.push_back(sqldb::ToValue(filter.target_id));
  }
  sql += " LIMIT 1";
  bool found = false;
  PLUVO_TRY(db_->QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row&) -> Error {
    found = true;
    return Error();
  }));
  return found;
}

}  // namespace pluvo::repository::generationplugins
