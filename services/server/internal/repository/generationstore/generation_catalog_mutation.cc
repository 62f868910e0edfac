// The journal of catalog link changes: a row written in the transaction of the task or
// selection change it belongs to, read back in order and deleted once applied.
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

// Builds the record with the same id and project that go into the row's columns;
// PendingCatalogMutations later compares the two. An encoding failure comes back as an error, and
// both callers encode before opening their transaction, so nothing is written then.
Result<std::string> EncodeMutation(
    std::string_view mutation_id, std::string_view project_id,
    const std::vector<domain::CatalogLink>& links,
    const std::optional<GenerationCatalogTaskTransition>& transition) {
  GenerationCatalogMutation mutation{.id = std::string(mutation_id),
                                     .project_id = std::string(project_id),
                                     .links = links,
                                     .transition = transition};
  return json::MarshalChecked(mutation);
}

}  // namespace

// Writes through the handle it is given, not db_, so callers must pass the transaction of the
// change the row describes.
Error GenerationTaskRepository::InsertCatalogMutationRow(const Context& ctx, sqldb::Handle& db,
                                                         std::string_view mutation_id,
                                                         std::string_view project_id,
                                                         const std::string& payload) const {
  return db
      .Exec(ctx,
            "INSERT INTO generation_catalog_mutation_rows (id, project_id, payload, created_at) "
            "VALUES (?, ?, ?, ?)",
            mutation_id, project_id, payload, db.Now())
      .error();
}

Error GenerationTaskRepository::CommitCatalogSelection(
    const Context& ctx, std::string_view task_id, std::string_view resource_type,
    std::string_view updated_at, std::string_view mutation_id, std::string_view project_id,
    const std::vector<domain::CatalogLink>& links,
    const std::optional<GenerationCatalogTaskTransition>& transition) const {
  PLUVO_ASSIGN_OR_RETURN(std::string payload,
                         EncodeMutation(mutation_id, project_id, links, transition));
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    GenerationTaskRepository bound = Bind(tx);
    // A scoped repository must own the project that the journal row names.
    PLUVO_TRY(bound.RequireProject(ctx, tx, project_id));
    // An empty task id means a selection without a task to update; only the journal row is
    // written. With a task id, an update that touches nothing ends the transaction with an error
    // before the journal row is inserted.
    if (!task_id.empty()) {
      PLUVO_ASSIGN_OR_RETURN(
          bool touched, bound.UpdateGenerationTaskAssets(ctx, task_id, resource_type, updated_at));
      if (!touched) return domain::ErrCatalogRecordNotFound;
    }
    return InsertCatalogMutationRow(ctx, tx, mutation_id, project_id, payload);
  });
}

// Writes the task, its deleted slots and the journal row in one transaction. The task goes first,
// and its id is read for the slots only after the upsert returned.
Error GenerationTaskRepository::UpsertGenerationTaskWithCatalogMutation(
    const Context& ctx, const std::vector<GenerationTaskDeletedSlotModel>& deleted_slots,
    std::string_view mutation_id, std::string_view project_id,
    const std::vector<domain::CatalogLink>& links,
    const std::optional<GenerationCatalogTaskTransition>& transition,
    GenerationTaskModel* task) const {
  PLUVO_ASSIGN_OR_RETURN(std::string payload,
                         EncodeMutation(mutation_id, project_id, links, transition));
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    GenerationTaskRepository bound = Bind(tx);
    PLUVO_TRY(bound.RequireProject(ctx, tx, project_id));
    PLUVO_TRY(bound.UpsertGenerationTask(ctx, task));
    PLUVO_TRY(bound.ReplaceGenerationTaskDeletedSlotRows(ctx, task->id, deleted_slots));
    return InsertCatalogMutationRow(ctx, tx, mutation_id, project_id, payload);
  });
}

// Returns the project's journal rows oldest first, with the id settling equal times. One payload
// that doesn't decode or doesn't match its row fails the whole call, so no partial list reaches
// the caller.
Result<std::vector<GenerationCatalogMutation>> GenerationTaskRepository::PendingCatalogMutations(
    const Context& ctx, std::string_view project_id) const {
  PLUVO_TRY(RequireProject(ctx, *db_, project_id));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<GenerationCatalogMutationRow> rows,
      db_->Select<GenerationCatalogMutationRow>(
          ctx,
          "SELECT " + ColumnList<GenerationCatalogMutationRow>() +
              " FROM generation_catalog_mutation_rows WHERE project_id = ? ORDER BY created_at, id",
          project_id));
  std::vector<GenerationCatalogMutation> out;
  out.reserve(rows.size());
  for (const GenerationCatalogMutationRow& row : rows) {
    GenerationCatalogMutation mutation;
    PLUVO_TRY(json::UnmarshalComplete(row.payload.value_or(""), &mutation));
    // A row must carry its own record: a payload of another id or project was not written
    // by the change this row belongs to.
    if (mutation.id != row.id || mutation.project_id != row.project_id.value_or("")) {
      // A row m1 whose payload names m2 ends here.
      return domain::ErrCatalogConflict;
    }
    out.push_back(std::move(mutation));
  }
  return out;
}

// Removes a journal row by its id. A scoped repository reaches only rows of projects its account
// owns; the number of deleted rows isn't looked at, so an id with no row is no error here.
Error GenerationTaskRepository::CompleteCatalogMutation(const Context& ctx,
                                                        std::string_view id) const {
  std::string sql = "DELETE FROM generation_catalog_mutation_rows WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(id);
  AppendProjectScope(&sql, &args);
  return db_->ExecArgs(ctx, sql, std::move(args)).error();
}

}  // namespace pluvo::repository::generationstore
