/*
 * Stores canvases and the links from their nodes to generation tasks, through SQL with bound
 * parameters. Each method first refuses a null handle, then trims the ids and scope texts it
 * searches by, and wraps database errors with the step that failed. Saves are optimistic: the
 * caller passes the revision it read, and the update matches only while the row still has it.
 * Linking a task runs its checks, the round number and the insert in one transaction, so these
 * steps must stay on the transaction's handle.
 */
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::repository::workflow {
namespace {

// Names the same columns as WorkflowDocumentModel::SqlColumns. The trailing space lets each caller
// append its WHERE clause directly.
constexpr std::string_view kSelectDocument =
    "SELECT id, project_id, scope_type, scope_id, name, graph_json, revision, created_at, "
    "updated_at FROM workflow_documents ";
constexpr std::string_view kSelectLink =
    "SELECT id, document_id, node_id, task_id, round, created_at FROM workflow_task_links ";

// The answer of every method when the repository was built with a null handle, given before any
// SQL runs.
Error MissingDatabase() { return Error("workflow document repository is not configured"); }

std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

}  // namespace

Error WorkflowDocumentRepository::CreateWorkflowDocument(const Context& ctx,
                                                         const WorkflowDocumentModel& row) const {
  if (!db_) return MissingDatabase();
  // Read once, so a row that arrives with both times zero gets the same value in both columns.
  const Time now = db_->Now();
  Error err =
      db_->Exec(ctx,
                "INSERT INTO workflow_documents (id, project_id, scope_type, scope_id, "
                "name, graph_json, revision, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                row.id, row.project_id, row.scope_type, row.scope_id, row.name, row.graph_json,
                row.revision, row.created_at.IsZero() ? now : row.created_at,
                row.updated_at.IsZero() ? now : row.updated_at)
          .error();
  if (err) return Errorf("creating workflow document: %w", err);
  return Error();
}

Result<WorkflowDocumentModel> WorkflowDocumentRepository::GetWorkflowDocument(
    const Context& ctx, std::string_view id) const {
  if (!db_) return MissingDatabase();
  Result<WorkflowDocumentModel> row = db_->Get<WorkflowDocumentModel>(
      ctx, std::string(kSelectDocument) + "WHERE id = ?", Trimmed(id));
  // The message shows the id as the caller gave it, while the lookup used the trimmed one. The
  // wrapped cause stays testable with Is, so a missing row is still recognised as
  // record-not-found.
  if (!row.ok()) return Errorf("loading workflow document %s: %w", id, row.error());
  return row;
}

Result<std::vector<WorkflowDocumentModel>> WorkflowDocumentRepository::ListWorkflowDocumentsByScope(
    const Context& ctx, std::string_view project_id, std::string_view scope_type,
    std::string_view scope_id) const {
  if (!db_) return MissingDatabase();
  Result<std::vector<WorkflowDocumentModel>> rows = db_->Select<WorkflowDocumentModel>(
      ctx,
      std::string(kSelectDocument) +
          "WHERE project_id = ? AND scope_type = ? AND scope_id = ? ORDER BY created_at DESC",
      Trimmed(project_id), Trimmed(scope_type), Trimmed(scope_id));
  if (!rows.ok()) return Errorf("listing workflow documents: %w", rows.error());
  return rows;
}

Result<WorkflowDocumentModel> WorkflowDocumentRepository::UpdateWorkflowDocumentGraph(
    const Context& ctx, std::string_view id, uint64_t expected_revision,
    std::string_view graph_json, const std::optional<std::string>& name) const {
  if (!db_) return MissingDatabase();
  const std::string trimmed_id = Trimmed(id);
  std::string sql = "UPDATE workflow_documents SET graph_json = ?, revision = ?";
  // Arguments must be added in the order of the question marks: graph, new revision, name if
  // given, time, id, expected revision. With an expected revision of 4 the row is set to 5, but
  // only if it still has 4.
  sqldb::Args args = sqldb::MakeArgs(std::string(graph_json), expected_revision + 1);
  // No name leaves the column alone, whereas a name made only of blanks counts as given and is
  // stored as empty text.
  if (name.has_value()) {
    sql += ", name = ?";
    args.push_back(sqldb::ToValue(Trimmed(*name)));
  }
  // Comparing the revision inside the UPDATE makes check and write one statement. Of two saves
  // that both expect 4, the first moves the row to 5 and the second matches nothing.
  sql += ", updated_at = ? WHERE id = ? AND revision = ?";
  args.push_back(sqldb::ToValue(db_->Now()));
  args.push_back(sqldb::ToValue(trimmed_id));
  args.push_back(sqldb::ToValue(expected_revision));
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("updating workflow document %s: %w", trimmed_id, res.error());
  // Reads the row again because the caller passed only some of its fields.
  if (res->rows_affected == 1) return GetWorkflowDocument(ctx, trimmed_id);
  // Nothing changed: either the canvas is gone or another save moved its revision.
  PLUVO_TRY(GetWorkflowDocument(ctx, trimmed_id).error());
  // Reached only if the read above found the canvas, so the revision is what failed to match; a
  // canvas that is gone has already returned record-not-found.
  return Errorf("workflow document %s: %w", trimmed_id, ErrWorkflowDocumentRevisionStale);
}

Error WorkflowDocumentRepository::DeleteWorkflowDocument(const Context& ctx,
                                                         std::string_view id) const {
  if (!db_) return MissingDatabase();
  const std::string trimmed_id = Trimmed(id);
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx, "DELETE FROM workflow_documents WHERE id = ?", trimmed_id);
  if (!res.ok()) return Errorf("deleting workflow document %s: %w", trimmed_id, res.error());
  // Deleting a row that is not there is no error in SQL, so the count is what tells the caller
  // that the id was unknown.
  if (res->rows_affected == 0) {
    return Errorf("deleting workflow document %s: %w", trimmed_id, sqldb::ErrRecordNotFound());
  }
  return Error();
}

Result<WorkflowTaskLinkModel> WorkflowDocumentRepository::AppendWorkflowTaskLink(
    const Context& ctx, std::string_view link_id, std::string_view document_id,
    std::string_view node_id, std::string_view task_id) const {
  if (!db_) return MissingDatabase();
  const std::string link = Trimmed(link_id);
  const std::string document = Trimmed(document_id);
  const std::string node = Trimmed(node_id);
  const std::string task = Trimmed(task_id);
  // Filled inside the transaction and returned only when that reports no error.
  WorkflowTaskLinkModel out;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Makes the call repeatable: a task already linked to this node returns its first link with
    // its old id and round, and the new link id goes unused.
    Result<WorkflowTaskLinkModel> existing = tx.Get<WorkflowTaskLinkModel>(
        ctx, std::string(kSelectLink) + "WHERE document_id = ? AND node_id = ? AND task_id = ?",
        document, node, task);
    if (existing.ok()) {
      out = std::move(*existing);
      return Error();
    }
    // Only a missing link may lead on to the insert; any other read failure ends the call.
    if (!Is(existing.error(), sqldb::ErrRecordNotFound())) {
      return Errorf("checking existing workflow task link: %w", existing.error());
    }
    // The task must exist, and be of the canvas's project when it belongs to one: a link
    // names no task of another project, and an id that names none is the caller's 404.
    Result<int64_t> usable = tx.Get<int64_t>(
        ctx,
        "SELECT COUNT(*) FROM generation_tasks t JOIN workflow_documents d ON d.id = ? "
        "WHERE t.id = ? AND (t.project_id IS NULL OR t.project_id = '' OR "
        "t.project_id = d.project_id)",
        document, task);
    if (!usable.ok()) return Errorf("checking workflow task link task: %w", usable.error());
    // The count is also 0 when the canvas does not exist, since the join then has no row. A task
    // whose project is NULL or empty passes for any canvas.
    if (*usable == 0) {
      return Errorf("creating workflow task link: task %s: %w", task, sqldb::ErrRecordNotFound());
    }
    // COALESCE turns the NULL of a node without links into 0, so its first link gets round 1; a
    // node with rounds 1 and 2 gets 3 next.
    Result<int64_t> last =
        tx.Get<int64_t>(ctx,
                        "SELECT COALESCE(MAX(round), 0) FROM workflow_task_links "
                        "WHERE document_id = ? AND node_id = ?",
                        document, node);
    if (!last.ok()) return Errorf("resolving workflow task link round: %w", last.error());
    Error inserted = tx.Exec(ctx,
                             "INSERT INTO workflow_task_links (id, document_id, node_id, task_id, "
                             "round, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                             link, document, node, task, *last + 1, tx.Now())
                         .error();
    if (inserted) return Errorf("creating workflow task link: %w", inserted);
    // Read back, so the time is the one the database holds.
    Result<WorkflowTaskLinkModel> row =
        tx.Get<WorkflowTaskLinkModel>(ctx, std::string(kSelectLink) + "WHERE id = ?", link);
    if (!row.ok()) return Errorf("creating workflow task link: %w", row.error());
    out = std::move(*row);
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::vector<WorkflowTaskLinkModel>> WorkflowDocumentRepository::ListWorkflowTaskLinks(
    const Context& ctx, std::string_view document_id) const {
  if (!db_) return MissingDatabase();
  // Sorting by node first keeps the links of one node together, with their rounds rising.
  Result<std::vector<WorkflowTaskLinkModel>> rows = db_->Select<WorkflowTaskLinkModel>(
      ctx, std::string(kSelectLink) + "WHERE document_id = ? ORDER BY node_id ASC, round ASC",
      Trimmed(document_id));
  if (!rows.ok()) return Errorf("listing workflow task links: %w", rows.error());
  return rows;
}

}  // namespace pluvo::repository::workflow
