/*
 * Stores flow runs and flow snapshots in two SQL tables and reads them back, on SQLite or
 * PostgreSQL. Create and CreateSnapshot accept a definition only if its SHA-256 matches the digest
 * supplied with it. Each run carries a revision that Update compares and raises, so a caller must
 * pass the revision it last read or saved. List assembles its query from the filter, keeping the
 * placeholders and the bound arguments in the same order.
 */
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/dialect.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::repository::workflow {
namespace {

// Ends in a space because callers append their WHERE clause directly.
constexpr std::string_view kSelectRun =
    "SELECT revision, definition_json, definition_digest, id, project_id, pack_id, flow_slug, "
    "status, inputs_json, state_json, settings_json, document_id, section_id, resource_type, "
    "capability_id, asset_title, error, created_at, updated_at FROM workflow_flow_runs ";
constexpr std::string_view kSelectSnapshot =
    "SELECT id, pack_id, flow_slug, definition_json, definition_digest, created_at "
    "FROM workflow_flow_snapshots ";

// Revisions past this cannot be raised by one within the signed range both engines store.
constexpr uint64_t kMaxRevision = 9223372036854775807ull;

Error MissingRunDatabase() { return Error("workflow flow run repository is not configured"); }

std::string TrimmedRunText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// A settings_json member of the canvas owner; a text that is not JSON has none.
std::string CanvasMember(const sqldb::Dialect& dialect, std::string_view path) {
  // The CASE turns invalid JSON into NULL, which equals nothing, so such a row is left out of the
  // listing instead of failing the whole query. The path is pasted into the SQL text and not
  // bound, so it must be a literal from this code, as both uses in List are.
  if (dialect.name() == "postgres") {
    return Sprintf(
        "CASE WHEN pluvo_json_valid(settings_json) THEN "
        "pluvo_json_text(settings_json, '%s') END",
        path);
  }
  return Sprintf("CASE WHEN json_valid(settings_json) THEN json_extract(settings_json, '%s') END",
                 path);
}

}  // namespace

Error WorkflowFlowRunRepository::Create(const Context& ctx, const WorkflowFlowRunModel& run) const {
  if (!db_) return MissingRunDatabase();
  // The hash covers the exact text, so even reformatting the JSON calls for a new digest.
  if (crypto::Sha256Hex(run.definition_json) != run.definition_digest) {
    return Error("invalid flow definition digest");
  }
  // Read once, so a run with neither time set gets the same value for created_at and updated_at.
  const Time now = db_->Now();
  Error err =
      db_->Exec(ctx,
                "INSERT INTO workflow_flow_runs (revision, definition_json, definition_digest, id, "
                "project_id, pack_id, flow_slug, status, inputs_json, state_json, settings_json, "
                "document_id, section_id, resource_type, capability_id, asset_title, error, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?)",
                run.revision, run.definition_json, run.definition_digest, run.id, run.project_id,
                run.pack_id, run.flow_slug, run.status, run.inputs_json, run.state_json,
                run.settings_json, run.document_id, run.section_id, run.resource_type,
                run.capability_id, run.asset_title, run.error,
                run.created_at.IsZero() ? now : run.created_at,
                run.updated_at.IsZero() ? now : run.updated_at)
          .error();
  if (err) return Errorf("creating flow run: %w", err);
  return Error();
}

Result<WorkflowFlowRunModel> WorkflowFlowRunRepository::Get(const Context& ctx,
                                                            std::string_view id) const {
  if (!db_) return MissingRunDatabase();
  // The lookup uses the trimmed id, while the error below quotes the id as it was passed.
  Result<WorkflowFlowRunModel> row = db_->Get<WorkflowFlowRunModel>(
      ctx, std::string(kSelectRun) + "WHERE id = ?", TrimmedRunText(id));
  if (!row.ok()) return Errorf("loading flow run %s: %w", id, row.error());
  return row;
}

// Saves only status, state_json, error, the update time and the revision; changes to other fields
// of run are not written.
Error WorkflowFlowRunRepository::Update(const Context& ctx, WorkflowFlowRunModel& run) const {
  if (!db_) return MissingRunDatabase();
  // Revision 0 is refused before any SQL runs, so a run has to be created with at least 1 to be
  // updatable. The upper bound keeps revision + 1 within a signed 64-bit column.
  if (run.revision == 0 || run.revision >= kMaxRevision) return ErrFlowRunRevisionConflict;
  const Time now = db_->Now();
  // The revision in the WHERE clause settles races: if two callers both hold revision 4, the first
  // write makes it 5 and the second matches no row.
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE workflow_flow_runs SET status = ?, state_json = ?, error = ?, "
                "updated_at = ?, revision = ? WHERE id = ? AND revision = ?",
                run.status, run.state_json, run.error, now, run.revision + 1, run.id, run.revision);
  if (!res.ok()) return Errorf("saving flow run %s: %w", run.id, res.error());
  // A missing id and an outdated revision both match zero rows, so both are reported as a
  // conflict.
  if (res->rows_affected != 1) return ErrFlowRunRevisionConflict;
  // The caller's copy moves on only after the write succeeded, so it can be passed to Update again
  // at once, and a failed call leaves it as it was.
  run.revision += 1;
  run.updated_at = now;
  return Error();
}

Result<std::vector<WorkflowFlowRunModel>> WorkflowFlowRunRepository::List(
    const Context& ctx, const FlowRunListFilter& filter) const {
  if (!db_) return MissingRunDatabase();
  std::string sql = std::string(kSelectRun) + "WHERE ";
  sqldb::Args args;
  // The canvas owner is used only when both ids are given; with just one of them the document and
  // section decide. The canvas ids are bound as they are, without trimming.
  if (!filter.canvas_document_id.empty() && !filter.canvas_node_id.empty()) {
    sql += CanvasMember(db_->dialect(), "$._canvas.documentId") + " = ? AND " +
           CanvasMember(db_->dialect(), "$._canvas.nodeId") + " = ?";
    args.push_back(sqldb::ToValue(filter.canvas_document_id));
    args.push_back(sqldb::ToValue(filter.canvas_node_id));
  } else {
    // Both columns are compared even when the filter leaves them empty, so an empty filter finds
    // runs with an empty document and section, not all runs.
    sql += "document_id = ? AND section_id = ?";
    args.push_back(sqldb::ToValue(TrimmedRunText(filter.document_id)));
    args.push_back(sqldb::ToValue(TrimmedRunText(filter.section_id)));
  }
  // These filters are optional: a blank value adds no condition. The column names come from this
  // fixed list, and only the values are bound.
  for (const auto& [column, value] :
       {std::pair{"project_id", &filter.project_id}, std::pair{"pack_id", &filter.pack_id},
        std::pair{"flow_slug", &filter.flow_slug}}) {
    std::string trimmed = TrimmedRunText(*value);
    if (trimmed.empty()) continue;
    sql += Sprintf(" AND %s = ?", column);
    args.push_back(sqldb::ToValue(std::move(trimmed)));
  }
  // The id breaks ties between equal creation times, so the limit cuts the list at the same place
  // each time.
  sql += Sprintf(" ORDER BY created_at DESC, id DESC LIMIT %d", kFlowRunListLimit);
  Result<std::vector<WorkflowFlowRunModel>> rows =
      SelectArgs<WorkflowFlowRunModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing flow runs: %w", rows.error());
  return rows;
}

Error WorkflowFlowRunRepository::CreateSnapshot(const Context& ctx,
                                                const WorkflowFlowSnapshotModel& snapshot) const {
  if (!db_) return MissingRunDatabase();
  if (crypto::Sha256Hex(snapshot.definition_json) != snapshot.definition_digest) {
    return Error("invalid flow snapshot digest");
  }
  // A second insert under an existing id succeeds without changing anything, so repeating a call
  // is harmless and the first row keeps its created_at.
  return db_
      ->Exec(ctx,
             "INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, definition_json, "
             "definition_digest, created_at) VALUES (?, ?, ?, ?, ?, ?) "
             "ON CONFLICT (id) DO NOTHING",
             snapshot.id, snapshot.pack_id, snapshot.flow_slug, snapshot.definition_json,
             snapshot.definition_digest,
             snapshot.created_at.IsZero() ? db_->Now() : snapshot.created_at)
      .error();
}

Result<WorkflowFlowSnapshotModel> WorkflowFlowRunRepository::GetSnapshot(
    const Context& ctx, std::string_view id) const {
  if (!db_) return MissingRunDatabase();
  // Unlike Get, this uses the id untrimmed and returns the database error without added context.
  return db_->Get<WorkflowFlowSnapshotModel>(ctx, std::string(kSelectSnapshot) + "WHERE id = ?",
                                             std::string(id));
}

Result<WorkflowDocumentModel> WorkflowFlowRunRepository::GetCanvasDocument(
    const Context& ctx, std::string_view id) const {
  // Builds a document repository on the same database for this one call and passes its result
  // through unchanged.
  return WorkflowDocumentRepository(db_).GetWorkflowDocument(ctx, id);
}

}  // namespace pluvo::repository::workflow
