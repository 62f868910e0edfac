#include "services/server/internal/repository/projects/document_record_repository.h"

#include <algorithm>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::projects {
namespace {

// Rows per multi-row statement: well below the bound-parameter limits of both engines.
constexpr size_t kBatchRows = 100;

std::string TrimmedText(std::string_view text) { return std::string(strings::TrimSpace(text)); }

Error InsertOperationLogs(const Context& ctx, sqldb::Handle& tx,
                          const std::vector<DocumentOperationLogModel>& rows) {
  const Time now = tx.Now();
  for (size_t start = 0; start < rows.size(); start += kBatchRows) {
    const size_t end = std::min(rows.size(), start + kBatchRows);
    sqldb::Args args;
    for (size_t i = start; i < end; ++i) {
      const DocumentOperationLogModel& row = rows[i];
      args.push_back(sqldb::ToValue(row.project_id));
      args.push_back(sqldb::ToValue(row.id));
      args.push_back(sqldb::ToValue(row.document_id));
      args.push_back(sqldb::ToValue(row.record_json));
      args.push_back(sqldb::ToValue(row.created_at.IsZero() ? now : row.created_at));
    }
    PLUVO_TRY(tx.ExecArgs(ctx,
                          "INSERT INTO document_operation_logs (project_id, id, document_id, "
                          "record_json, created_at) VALUES " +
                              ValueRows(end - start, 5),
                          std::move(args))
                  .error());
  }
  return Error();
}

Error CheckObservation(std::string_view project_id,
                       const std::vector<DocumentIdentityModel>& identities) {
  std::set<std::string_view> seen;
  for (const DocumentIdentityModel& identity : identities) {
    if (identity.project_id != project_id || strings::TrimSpace(identity.id).empty() ||
        !seen.insert(identity.id).second) {
      return ErrInvalidDocumentIdentityObservation;
    }
  }
  return Error();
}

Error MarkUnobservedMissing(const Context& ctx, sqldb::Handle& tx, const std::string& project_id,
                            const std::vector<DocumentIdentityModel>& identities) {
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<std::string> present,
      tx.Select<std::string>(
          ctx, "SELECT id FROM documents WHERE project_id = ? AND observation_status = ?",
          project_id, kObservationPresent));
  std::set<std::string_view> observed;
  for (const DocumentIdentityModel& identity : identities) observed.insert(identity.id);
  std::vector<std::string> gone;
  for (std::string& id : present) {
    if (!observed.contains(id)) gone.push_back(std::move(id));
  }
  for (size_t start = 0; start < gone.size(); start += kBatchRows) {
    const size_t end = std::min(gone.size(), start + kBatchRows);
    sqldb::Args args = sqldb::MakeArgs(kObservationMissing, project_id, kObservationPresent);
    for (size_t i = start; i < end; ++i) args.push_back(sqldb::ToValue(gone[i]));
    PLUVO_TRY(tx.ExecArgs(ctx,
                          "UPDATE documents SET observation_status = ? WHERE project_id = ? AND "
                          "observation_status = ? AND id IN (" +
                              Placeholders(end - start) + ")",
                          std::move(args))
                  .error());
  }
  return Error();
}

// An unchanged identity keeps its stored observed_at.
Error UpsertIdentities(const Context& ctx, sqldb::Handle& tx,
                       const std::vector<DocumentIdentityModel>& identities) {
  for (size_t start = 0; start < identities.size(); start += kBatchRows) {
    const size_t end = std::min(identities.size(), start + kBatchRows);
    sqldb::Args args;
    for (size_t i = start; i < end; ++i) {
      const DocumentIdentityModel& identity = identities[i];
      args.push_back(sqldb::ToValue(identity.project_id));
      args.push_back(sqldb::ToValue(identity.id));
      args.push_back(sqldb::ToValue(identity.relative_path));
      args.push_back(sqldb::ToValue(identity.content_hash));
      args.push_back(sqldb::ToValue(identity.observation_status));
      args.push_back(sqldb::ToValue(identity.observed_at));
    }
    PLUVO_TRY(tx.ExecArgs(ctx,
                          "INSERT INTO documents (project_id, id, relative_path, content_hash, "
                          "observation_status, observed_at) VALUES " +
                              ValueRows(end - start, 6) +
                              " ON CONFLICT (project_id, id) DO UPDATE SET "
                              "relative_path = excluded.relative_path, "
                              "content_hash = excluded.content_hash, "
                              "observation_status = excluded.observation_status, "
                              "observed_at = excluded.observed_at "
                              "WHERE documents.relative_path <> excluded.relative_path "
                              "OR documents.content_hash <> excluded.content_hash "
                              "OR documents.observation_status <> excluded.observation_status",
                          std::move(args))
                  .error());
  }
  return Error();
}

}  // namespace

DocumentRecordRepository::DocumentRecordRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

Result<EpisodeTimelineModel> DocumentRecordRepository::GetEpisodeTimeline(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  Result<EpisodeTimelineModel> row = db_->Get<EpisodeTimelineModel>(
      ctx,
      "SELECT project_id, document_id, episode_json, created_at, updated_at "
      "FROM episode_timelines WHERE project_id = ? AND document_id = ? LIMIT 1",
      TrimmedText(project_id), TrimmedText(document_id));
  if (row.ok() || row.error().SameAs(sqldb::ErrRecordNotFound())) return row;
  return Errorf("getting episode timeline: %w", row.error());
}

Error DocumentRecordRepository::UpsertEpisodeTimeline(const Context& ctx,
                                                      EpisodeTimelineModel row) const {
  const Time now = db_->Now();
  if (row.created_at.IsZero()) row.created_at = now;
  if (row.updated_at.IsZero()) row.updated_at = now;
  Error err =
      db_->Exec(ctx,
                "INSERT INTO episode_timelines (project_id, document_id, episode_json, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (project_id, document_id) DO UPDATE SET "
                "episode_json = excluded.episode_json, updated_at = excluded.updated_at",
                row.project_id, row.document_id, row.episode_json, row.created_at, row.updated_at)
          .error();
  if (err) return Errorf("upserting episode timeline: %w", err);
  return Error();
}

Result<std::vector<DocumentOperationLogModel>> DocumentRecordRepository::ListDocumentOperationLogs(
    const Context& ctx, std::string_view project_id) const {
  // SQLite's row number is the insertion order. The PostgreSQL schema has no such column
  // for this table, so rows of one instant there come in a fixed order by id.
  const std::string_view tie_break =
      db_->dialect().engine() == sqldb::Engine::kPostgres ? "id DESC" : "rowid DESC";
  Result<std::vector<DocumentOperationLogModel>> rows = db_->Select<DocumentOperationLogModel>(
      ctx,
      "SELECT project_id, id, document_id, record_json, created_at FROM document_operation_logs "
      "WHERE project_id = ? ORDER BY created_at DESC, " +
          std::string(tie_break),
      TrimmedText(project_id));
  if (!rows.ok()) return Errorf("listing document operation logs: %w", rows.error());
  return rows;
}

Error DocumentRecordRepository::ReplaceDocumentOperationLogs(
    const Context& ctx, std::string_view project_id,
    const std::vector<DocumentOperationLogModel>& rows) const {
  const std::string id = TrimmedText(project_id);
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Error err =
        tx.Exec(ctx, "DELETE FROM document_operation_logs WHERE project_id = ?", id).error();
    if (err) return Errorf("clearing operation log: %w", err);
    if (rows.empty()) return Error();
    if (Error insert = InsertOperationLogs(ctx, tx, rows)) {
      return Errorf("saving operation log: %w", insert);
    }
    return Error();
  });
}

Error DocumentRecordRepository::ObserveDocuments(
    const Context& ctx, std::string_view project_id,
    const std::vector<DocumentIdentityModel>& identities) const {
  PLUVO_TRY(CheckObservation(project_id, identities));
  const std::string id(project_id);
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(MarkUnobservedMissing(ctx, tx, id, identities));
    return UpsertIdentities(ctx, tx, identities);
  });
}

}  // namespace pluvo::repository::projects
