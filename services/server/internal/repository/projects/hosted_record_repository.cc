/*
 * Stores and reads three kinds of small text record for a deployment: its workspace id, project
 * manifests and operation records. The two optional lookups go through GetText, which turns a
 * missing row into an empty optional, while the writes are single upserts stamped with the
 * handle's clock. The workspace id differs: its first stored value wins, whereas a manifest or
 * operation record is replaced by the latest write. The object's own state is the shared database
 * handle.
 */
#include "services/server/internal/repository/projects/hosted_record_repository.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"

namespace pluvo::repository::projects {

HostedRecordRepository::HostedRecordRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

Result<std::optional<std::string>> HostedRecordRepository::GetText(const Context& ctx,
                                                                   std::string_view sql,
                                                                   std::string_view key) const {
  // The three outcomes stay apart: a stored text, an empty optional for no row, and an error for a
  // failed query. A row that holds empty text still comes back as a present value.
  Result<std::string> text = db_->Get<std::string>(ctx, sql, std::string(key));
  if (text.ok()) return std::optional<std::string>(std::move(text).value());
  if (Is(text.error(), sqldb::ErrRecordNotFound())) return std::optional<std::string>();
  return text.error();
}

Result<std::string> HostedRecordRepository::EnsureWorkspaceID(const Context& ctx,
                                                              std::string_view candidate) const {
  // Trimming comes before the check, so a candidate of blanks is refused before any SQL runs, even
  // when an id is already stored.
  const std::string id = strings::TrimSpaceCopy(candidate);
  if (id.empty()) return Error("workspace id is required");
  // ON CONFLICT keeps the first start's id when several race.
  if (Error err = db_->Exec(ctx,
                            "INSERT INTO deployment_workspace (singleton, workspace_id, "
                            "created_at) VALUES (1, ?, ?) ON CONFLICT (singleton) DO NOTHING",
                            id, db_->Now())
                      .error()) {
    return Errorf("storing deployment workspace id: %w", err);
  }
  // The insert does nothing when the row exists, so its success does not tell whose id is stored.
  // With "workspace-a" stored and "workspace-b" offered, this read returns "workspace-a".
  Result<std::string> stored = db_->Get<std::string>(
      ctx, "SELECT workspace_id FROM deployment_workspace WHERE singleton = 1");
  if (!stored.ok()) return Errorf("reading deployment workspace id: %w", stored.error());
  return stored;
}

Result<std::optional<std::string>> HostedRecordRepository::GetManifest(
    const Context& ctx, std::string_view project_id) const {
  return GetText(ctx, "SELECT manifest_json FROM project_manifests WHERE project_id = ?",
                 project_id);
}

Error HostedRecordRepository::PutManifest(const Context& ctx, std::string_view project_id,
                                          std::string_view manifest_json) const {
  return PutManifestOn(ctx, *db_, project_id, manifest_json);
}

// Takes both the connection and the clock from db, so the write belongs to whatever transaction
// that handle runs.
Error HostedRecordRepository::PutManifestOn(const Context& ctx, sqldb::Handle& db,
                                            std::string_view project_id,
                                            std::string_view manifest_json) {
  return db
      .Exec(ctx,
            "INSERT INTO project_manifests (project_id, manifest_json, updated_at) VALUES (?, ?, "
            "?) ON CONFLICT (project_id) DO UPDATE SET manifest_json = excluded.manifest_json, "
            "updated_at = excluded.updated_at",
            std::string(project_id), std::string(manifest_json), db.Now())
      .error();
}

Result<std::optional<std::string>> HostedRecordRepository::GetOperation(
    const Context& ctx, std::string_view key_digest) const {
  return GetText(ctx, "SELECT record_json FROM project_operation_records WHERE key_digest = ?",
                 key_digest);
}

Error HostedRecordRepository::PutOperation(const Context& ctx, std::string_view key_digest,
                                           std::string_view record_json) const {
  // The digest alone identifies a record. A second put with the same digest replaces the text and
  // moves updated_at, with no check of what was there.
  return db_
      ->Exec(ctx,
             "INSERT INTO project_operation_records (key_digest, record_json, updated_at) VALUES "
             "(?, ?, ?) ON CONFLICT (key_digest) DO UPDATE SET record_json = "
             "excluded.record_json, updated_at = excluded.updated_at",
             std::string(key_digest), std::string(record_json), db_->Now())
      .error();
}

}  // namespace pluvo::repository::projects
