/*
 * Stores and reads ComfyUI connections through a shared sqldb handle, one SQL statement per call.
 * Reads go through SelectSQL and come back as models; a write first passes through ToWriteModel,
 * which settles missing times, and then runs a single upsert. Get and Delete trim the id they are
 * given. Failures are wrapped with the operation's name, except a missing row in Get, which is
 * returned as the bare sentinel.
 */
#include "services/server/internal/repository/settings/comfyui_connection_repository.h"

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::repository::settings {
namespace {

// Names the same columns, in the same order, as ComfyUIConnectionModel::SqlColumns(); a new column
// belongs in both and in kUpsert.
constexpr std::string_view kColumns =
    "id, name, base_url, enabled, max_concurrency, created_at, updated_at";
// The conflict clause covers the id alone, so a clash on base_url still fails. created_at is
// missing from the SET list, which is how an existing row keeps its creation time.
constexpr std::string_view kUpsert =
    "INSERT INTO comfyui_connections (id, name, base_url, enabled, max_concurrency, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, base_url = excluded.base_url, "
    "enabled = excluded.enabled, max_concurrency = excluded.max_concurrency, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kDelete = "DELETE FROM comfyui_connections WHERE id = ?";

// The tail becomes part of the SQL text, so it must be constant; values go in through
// placeholders.
std::string SelectSQL(std::string_view tail) {
  return "SELECT " + std::string(kColumns) + " FROM comfyui_connections " + std::string(tail);
}

// One `now` serves both fields, so a row with two zero times gets identical ones.
ComfyUIConnectionWriteModel ToWriteModel(const ComfyUIConnectionModel& c, const Time& now) {
  return ComfyUIConnectionWriteModel{
      .id = c.id,
      .name = c.name,
      .base_url = c.base_url,
      .enabled = c.enabled,
      .max_concurrency = c.max_concurrency,
      .created_at = c.created_at.IsZero() ? now : c.created_at,
      .updated_at = c.updated_at.IsZero() ? now : c.updated_at,
  };
}

}  // namespace

ComfyUIConnectionRepository::ComfyUIConnectionRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

Result<std::vector<ComfyUIConnectionModel>> ComfyUIConnectionRepository::ListComfyUIConnections()
    const {
  auto rows =
      db_->Select<ComfyUIConnectionModel>(Context(), SelectSQL("ORDER BY created_at ASC, id ASC"));
  if (!rows.ok()) return Errorf("listing ComfyUI connections: %w", rows.error());
  return rows;
}

Result<ComfyUIConnectionModel> ComfyUIConnectionRepository::GetComfyUIConnection(
    std::string_view id) const {
  auto row = db_->Get<ComfyUIConnectionModel>(Context(), SelectSQL("WHERE id = ?"),
                                              strings::TrimSpace(id));
  if (!row.ok()) {
    // Tested before wrapping, because callers compare the result with SameAs.
    if (IsRecordNotFound(row.error())) return sqldb::ErrRecordNotFound();
    return Errorf("getting ComfyUI connection: %w", row.error());
  }
  return row;
}

Error ComfyUIConnectionRepository::UpsertComfyUIConnection(
    const ComfyUIConnectionModel& connection) {
  ComfyUIConnectionWriteModel w = ToWriteModel(connection, db_->Now());
  // Flags are bound as 1 and 0, which both engines' flag columns hold.
  int64_t enabled = w.enabled.value_or(true) ? 1 : 0;
  // The arguments must follow the column order in kUpsert, since the placeholders are positional.
  Error err = db_->Exec(Context(), kUpsert, w.id, w.name, w.base_url, enabled, w.max_concurrency,
                        w.created_at, w.updated_at)
                  .error();
  if (err) return Errorf("upserting ComfyUI connection: %w", err);
  return Error();
}

Result<bool> ComfyUIConnectionRepository::DeleteComfyUIConnection(std::string_view id) {
  auto res = db_->Exec(Context(), kDelete, strings::TrimSpace(id));
  if (!res.ok()) return Errorf("deleting ComfyUI connection: %w", res.error());
  // A missing id is a success with the value false, not an error.
  return res->rows_affected > 0;
}

}  // namespace pluvo::repository::settings
