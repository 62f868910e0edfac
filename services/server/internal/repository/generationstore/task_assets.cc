// The child rows of a task: asset slots, tombstones of removed slots and references, each
// list replaced as a whole in one transaction, and the library check that guards them.
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

using internal::Trimmed;

// Rows per INSERT: one statement for any list a task has, and well inside the engines'
// parameter limits for a list far longer than that.
constexpr size_t kRowsPerInsert = 1000;

// Splits the rows over as many statements as needed: 2500 rows give inserts of 1000, 1000 and 500,
// and an empty list runs none. The suffix goes on each statement. A later statement can fail after
// earlier ones have succeeded, so callers run this inside a transaction.
template <typename T>
Error InsertRows(const Context& ctx, sqldb::Handle& db, std::string_view table,
                 const std::vector<T>& rows, std::string_view suffix = "") {
  for (size_t begin = 0; begin < rows.size(); begin += kRowsPerInsert) {
    size_t end = std::min(rows.size(), begin + kRowsPerInsert);
    std::string sql = InsertSQL<T>(table, end - begin);
    sql.append(suffix);
    sqldb::Args args;
    for (size_t i = begin; i < end; ++i) AppendInsertArgs(rows[i], &args);
    PLUVO_TRY(db.ExecArgs(ctx, sql, std::move(args)).error());
  }
  return Error();
}

// What the library check needs to know about a task. The column names match the aliases of its
// query, and the project is optional because a task may have none.
struct TaskOwnerRow {
  std::optional<std::string> project_id;
  std::string owner_account_id;
  std::string storage_mode;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("project_id", &TaskOwnerRow::project_id),
                           sqldb::Col("owner_account_id", &TaskOwnerRow::owner_account_id),
                           sqldb::Col("storage_mode", &TaskOwnerRow::storage_mode));
  }
};

}  // namespace

// Collects the ids that are ready, linked to the task's project and, for a task with an owner,
// held by that owner, then requires each given id to be among them. Repeated ids are fine. It only
// reads, through the handle it is given, so a caller that passes its transaction gets the check on
// the same state it is writing to.
Error GenerationTaskRepository::RequireTaskLibraryAssets(
    const Context& ctx, sqldb::Handle& db, std::string_view task_id,
    const std::vector<std::string>& asset_ids) const {
  // The task's project and that project's storage mode in one read; a task of no project
  // or of a project that is gone reads an empty mode.
  PLUVO_ASSIGN_OR_RETURN(
      TaskOwnerRow task,
      db.Get<TaskOwnerRow>(ctx,
                           "SELECT t.project_id AS project_id, t.owner_account_id AS "
                           "owner_account_id, COALESCE(p.storage_mode, '') AS storage_mode FROM "
                           "generation_tasks t LEFT JOIN projects p ON p.id = "
                           "TRIM(COALESCE(t.project_id, '')) WHERE t.id = ? LIMIT 1",
                           task_id));
  // Trimmed as in the join above, so that the links are looked up for the same project whose
  // storage mode was read.
  const std::string project = Trimmed(task.project_id.value_or(""));
  // Only projects whose documents live in the database keep their task assets as rows that
  // must name linked library assets.
  if (task.storage_mode != projects::kStorageModeDocumentDB || asset_ids.empty()) {
    // In any other storage mode the ids pass unchecked, and with no ids there is nothing to check.
    return Error();
  }
  // Both conditions must hold: a ready asset without a link to this project is left out, and so is
  // a linked one that is still pending.
  std::string sql =
      "SELECT id FROM library_assets WHERE id IN ? AND storage_status = 'ready' AND EXISTS "
      "(SELECT 1 FROM library_project_assets p WHERE p.asset_id = library_assets.id AND "
      "p.project_id = ?)";
  std::set<std::string> usable;
  PLUVO_TRY(ForChunks(asset_ids, [&](std::vector<std::string> chunk) -> Error {
    // Each chunk works on its own copy, because the owner condition below is added to the text and
    // would otherwise pile up from chunk to chunk.
    std::string chunk_sql = sql;
    sqldb::Args args = sqldb::MakeArgs(chunk, project);
    // A task without an owner accepts assets of any owner. The condition is added at the end of
    // the statement, so its argument comes last too.
    if (!task.owner_account_id.empty()) {
      chunk_sql += " AND owner_account_id = ?";
      args.push_back(sqldb::ToValue(task.owner_account_id));
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> found,
                           SelectArgs<std::string>(ctx, db, chunk_sql, std::move(args)));
    usable.insert(found.begin(), found.end());
    return Error();
  }));
  // The queries return only what was found, so absence from the set is what marks an id as
  // unusable. One missing id refuses the whole list.
  for (const std::string& id : asset_ids) {
    if (!usable.contains(id)) return ErrTaskAssetUnavailable();
  }
  return Error();
}

// Deletes the old rows and inserts the new ones in one transaction, so a failure at any step
// leaves the old list in place. An empty list clears the slots. A blank task id does nothing and
// reports no error.
Error GenerationTaskRepository::ReplaceGenerationTaskAssetRows(
    const Context& ctx, std::string_view task_id,
    const std::vector<GenerationTaskAssetModel>& rows) const {
  const std::string id = Trimmed(task_id);
  if (id.empty()) return Error();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Run through a repository bound to the transaction, before the first write, so that a refused
    // task loses no rows.
    PLUVO_TRY(Bind(tx).RequireTask(ctx, tx, id));
    if (Error err =
            tx.Exec(ctx, "DELETE FROM generation_task_assets WHERE task_id = ?", id).error()) {
      return Errorf("deleting generation task asset rows: %w", err);
    }
    const Time now = tx.Now();
    std::vector<GenerationTaskAssetModel> copies;
    std::vector<std::string> asset_ids;
    copies.reserve(rows.size());
    for (const GenerationTaskAssetModel& row : rows) {
      // A blank asset id fails the whole call, where the reference list below just drops such a
      // row. The returned error also rolls back the delete above.
      if (strings::TrimSpace(row.asset_id).empty()) {
        return Errorf("generation task asset row for task %s slot %d is missing asset_id", id,
                      row.slot_index);
      }
      // The caller's rows stay untouched. The copy takes the task id of the call, whatever the row
      // itself named, and drops the loaded asset, which the insert does not need.
      GenerationTaskAssetModel copy = row;
      copy.task_id = id;
      copy.asset.reset();
      // Times set by the caller are kept, and all rows without one share the same moment.
      if (copy.created_at.IsZero()) copy.created_at = now;
      if (copy.updated_at.IsZero()) copy.updated_at = now;
      asset_ids.push_back(copy.asset_id);
      copies.push_back(std::move(copy));
    }
    if (copies.empty()) return Error();
    // Checked for the whole list before the first insert.
    PLUVO_TRY(RequireTaskLibraryAssets(ctx, tx, id, asset_ids));
    if (Error err = InsertRows(ctx, tx, "generation_task_assets", copies)) {
      return Errorf("creating generation task asset rows: %w", err);
    }
    return Error();
  });
}

// Replaces the tombstones as a whole, under the same transaction rule as the asset rows. No
// library check is needed, since a tombstone names only a slot. Slots 2, 2 and -1 end up as a
// single row for slot 2.
Error GenerationTaskRepository::ReplaceGenerationTaskDeletedSlotRows(
    const Context& ctx, std::string_view task_id,
    const std::vector<GenerationTaskDeletedSlotModel>& rows) const {
  const std::string id = Trimmed(task_id);
  if (id.empty()) return Error();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(Bind(tx).RequireTask(ctx, tx, id));
    if (Error err = tx.Exec(ctx, "DELETE FROM generation_task_deleted_slots WHERE task_id = ?", id)
                        .error()) {
      return Errorf("deleting generation task deleted slot rows: %w", err);
    }
    const Time now = tx.Now();
    std::vector<GenerationTaskDeletedSlotModel> kept;
    for (const GenerationTaskDeletedSlotModel& row : rows) {
      // A negative index names no slot and is skipped without an error.
      if (row.slot_index < 0) continue;
      GenerationTaskDeletedSlotModel copy = row;
      copy.task_id = id;
      if (copy.created_at.IsZero()) copy.created_at = now;
      if (copy.updated_at.IsZero()) copy.updated_at = now;
      kept.push_back(std::move(copy));
    }
    if (kept.empty()) return Error();
    // The conflict clause absorbs a slot listed twice, which would otherwise fail the insert; the
    // first row for the slot is the one kept.
    if (Error err = InsertRows(ctx, tx, "generation_task_deleted_slots", kept,
                               " ON CONFLICT (task_id, slot_index) DO NOTHING")) {
      return Errorf("creating generation task deleted slot rows: %w", err);
    }
    return Error();
  });
}

// Removes the asset row and leaves a tombstone for the slot, both or neither. The answer says
// whether the task was there, not whether the slot held an asset: true also for an empty slot,
// false for a blank id, a negative slot or a missing task.
Result<bool> GenerationTaskRepository::DeleteGenerationTaskAssetSlot(const Context& ctx,
                                                                     std::string_view task_id,
                                                                     int64_t slot) const {
  const std::string id = Trimmed(task_id);
  if (id.empty() || slot < 0) return false;
  bool removed = false;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    removed = false;
    PLUVO_TRY(Bind(tx).RequireTask(ctx, tx, id));
    // RequireTask can pass for a task that does not exist, so the row is counted here; the inner
    // LIMIT makes the count 0 or 1. At 0 the body ends early and no tombstone is written for an
    // unknown task.
    Result<int64_t> n = tx.Get<int64_t>(
        ctx, "SELECT COUNT(*) FROM (SELECT 1 FROM generation_tasks WHERE id = ? LIMIT 1) t", id);
    if (!n.ok()) {
      return Errorf("checking generation task before deleting asset slot: %w", n.error());
    }
    if (*n == 0) return Error();
    if (Error e =
            tx.Exec(ctx, "DELETE FROM generation_task_assets WHERE task_id = ? AND slot_index = ?",
                    id, slot)
                .error()) {
      return Errorf("deleting generation task asset slot: %w", e);
    }
    const Time now = tx.Now();
    // A slot removed before keeps its first tombstone with its times, so repeating the call
    // succeeds and changes nothing.
    if (Error e = tx.Exec(ctx,
                          "INSERT INTO generation_task_deleted_slots (task_id, slot_index, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT (task_id, "
                          "slot_index) DO NOTHING",
                          id, slot, now, now)
                      .error()) {
      return Errorf("creating generation task deleted slot row: %w", e);
    }
    removed = true;
    return Error();
  });
  if (err) return err;
  return removed;
}

// Replaces the references as a whole. A row may name a library asset, a URL or both; only the
// asset ids go through the library check, so a list of plain URLs passes it with no ids.
Error GenerationTaskRepository::ReplaceGenerationTaskReferenceRows(
    const Context& ctx, std::string_view task_id,
    const std::vector<GenerationTaskReferenceModel>& rows) const {
  const std::string id = Trimmed(task_id);
  if (id.empty()) return Error();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(Bind(tx).RequireTask(ctx, tx, id));
    if (Error err =
            tx.Exec(ctx, "DELETE FROM generation_task_references WHERE task_id = ?", id).error()) {
      return Errorf("deleting generation task reference rows: %w", err);
    }
    const Time now = tx.Now();
    std::vector<GenerationTaskReferenceModel> kept;
    std::vector<std::string> asset_ids;
    for (const GenerationTaskReferenceModel& row : rows) {
      GenerationTaskReferenceModel copy = row;
      // A blank asset id or URL is no reference (and a blank asset id names no asset).
      copy.asset_id = internal::TrimmedOrAbsent(row.asset_id);
      copy.url = internal::TrimmedOrAbsent(row.url);
      // Dropped rows leave a gap, as the other rows keep their own ref_index.
      if (!copy.asset_id && !copy.url) continue;
      copy.task_id = id;
      if (copy.created_at.IsZero()) copy.created_at = now;
      if (copy.asset_id) asset_ids.push_back(*copy.asset_id);
      kept.push_back(std::move(copy));
    }
    if (kept.empty()) return Error();
    // A refused asset undoes the delete too, and the former references remain.
    PLUVO_TRY(RequireTaskLibraryAssets(ctx, tx, id, asset_ids));
    if (Error err = InsertRows(ctx, tx, "generation_task_references", kept)) {
      return Errorf("creating generation task reference rows: %w", err);
    }
    return Error();
  });
}

}  // namespace pluvo::repository::generationstore
