// The rows of the library's metadata queue: which assets still lack media facts or a
// cover, the pending batch, and the completion that stores what a processor found.
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/domain/account_library.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

constexpr std::string_view kPending = "pending";

// The queue filter: live, stored, ready rows of the library scope itself, or rows of an
// account whose scope lies below it (every account library starts with one prefix).
std::string MetadataQueueQuery(std::string_view scope_kind, std::string_view scope_id,
                               sqldb::Args* args) {
  const domain::CatalogScope scope{std::string(scope_kind), std::string(scope_id)};
  const std::string accounts = std::string(domain::kAccountLibraryScopeKind) + ":" +
                               domain::AccountLibraryPrefix(scope_kind, scope_id);
  args->push_back(sqldb::ToValue(scope.Key()));
  args->push_back(sqldb::ToValue(accounts));
  return "archived = 0 AND storage_status = 'ready' AND status = 'ready' AND (scope = ? OR "
         "(owner_account_id <> '' AND substr(scope, 1, " +
         std::to_string(accounts.size()) + ") = ?))";
}

// The rows whose facts or cover are missing or made by an older palette rule.
std::string IncompleteCondition(int64_t palette_version, sqldb::Args* args) {
  args->push_back(sqldb::ToValue(palette_version));
  return "(metadata_status <> 'ready' OR poster_url = '' OR (kind IN ('image', 'video') AND "
         "(width <= 0 OR height <= 0 OR palette_color = '' OR palette_version <> ?)) OR "
         "(kind IN ('video', 'audio') AND duration_seconds <= 0))";
}

// A move of the scope's counter that only filled in media facts: the listing revision
// (the counter less these moves) stays, so the cursors of pages read before still hold.
Error BumpMetadataRevision(const Context& ctx, sqldb::Handle& tx,
                           const domain::CatalogScope& scope) {
  return tx
      .Exec(ctx,
            "INSERT INTO library_revisions (scope, revision, metadata_revisions) VALUES (?, 1, 1) "
            "ON CONFLICT (scope) DO UPDATE SET revision = COALESCE(library_revisions.revision, "
            "0) + 1, metadata_revisions = library_revisions.metadata_revisions + 1",
            scope.Key())
      .error();
}

// The cover the row holds now, as the object that stores it.
std::optional<domain::AssetObject> StoredCover(const AssetModel& row) {
  domain::CatalogRecord record;
  if (!json::Unmarshal(row.payload, &record) && record.cover) return record.cover;
  if (!row.poster_rel_path.empty()) {
    return domain::AssetObject{"local", "", row.poster_rel_path};
  }
  return std::nullopt;
}

}  // namespace

Error AssetCatalogRepository::QueueIncompleteLibraryMetadata(const Context& ctx,
                                                             std::string_view scope_kind,
                                                             std::string_view scope_id,
                                                             int64_t palette_version) const {
  sqldb::Args args = sqldb::MakeArgs(kPending);
  std::string sql = "UPDATE library_assets SET metadata_status = ? WHERE ";
  sql += MetadataQueueQuery(scope_kind, scope_id, &args);
  sql += " AND metadata_status <> 'pending' AND ";
  sql += IncompleteCondition(palette_version, &args);
  return db_->ExecArgs(ctx, sql, std::move(args)).error();
}

namespace internal {

std::string PendingMetadataStatement(std::string_view scope_kind, std::string_view scope_id,
                                     int limit, sqldb::Args* args) {
  // Every condition but the scope is an equality on library_assets_metadata_queue, whose
  // order is the queue's: a batch reads its rows off the front of the index.
  std::string sql = "SELECT " + ColumnList<AssetModel>() + " FROM library_assets WHERE ";
  sql += MetadataQueueQuery(scope_kind, scope_id, args);
  sql += " AND metadata_status = 'pending' ORDER BY created_at_sort, id LIMIT ?";
  args->push_back(sqldb::ToValue(static_cast<int64_t>(limit < 1 ? 1 : limit)));
  return sql;
}

}  // namespace internal

Result<std::vector<AssetModel>> AssetCatalogRepository::PendingLibraryMetadata(
    const Context& ctx, std::string_view scope_kind, std::string_view scope_id, int limit) const {
  sqldb::Args args;
  const std::string sql = internal::PendingMetadataStatement(scope_kind, scope_id, limit, &args);
  return SelectArgs<AssetModel>(ctx, *db_, sql, std::move(args));
}

Result<MetadataCompletion> AssetCatalogRepository::CompleteLibraryMetadata(
    const Context& ctx, std::string_view scope_kind, std::string_view scope_id,
    std::string_view asset_id, const domain::CatalogMediaInfo& facts,
    std::string_view local_cover_path, std::string_view cover_url, bool failed,
    const std::optional<domain::AssetObject>& cover) const {
  const domain::CatalogScope scope{std::string(scope_kind), std::string(scope_id)};
  const std::string key = scope.Key();
  MetadataCompletion done;
  PLUVO_TRY(Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    done = MetadataCompletion{};
    const std::string read = "SELECT " + ColumnList<AssetModel>() +
                             " FROM library_assets WHERE id = ? AND scope = ? AND "
                             "status = 'ready'" +
                             std::string(internal::ForUpdate(tx));
    Result<AssetModel> row = GetArgs<AssetModel>(ctx, tx, read, sqldb::MakeArgs(asset_id, key));
    if (!row.ok()) return IsRecordNotFound(row.error()) ? Error() : row.error();

    // Only while the row waits in this scope: a trash or a newer queue state wins.
    const std::string still_pending =
        " WHERE id = ? AND metadata_status = 'pending' AND archived = 0 AND "
        "storage_status = 'ready' AND scope = ? AND status = 'ready'";
    Result<sqldb::ExecResult> updated =
        failed
            ? tx.Exec(ctx, "UPDATE library_assets SET metadata_status = 'failed'" + still_pending,
                      asset_id, key)
            : tx.Exec(ctx,
                      "UPDATE library_assets SET metadata_status = 'ready', width = ?, "
                      "height = ?, duration_seconds = ?, palette_color = ?, "
                      "palette_version = ?, poster_rel_path = ?, poster_url = ?" +
                          still_pending,
                      facts.width, facts.height, facts.duration_seconds, facts.palette_color,
                      facts.palette_version, local_cover_path, cover_url, asset_id, key);
    if (!updated.ok()) return updated.error();
    if (updated->rows_affected == 0) return Error();

    if (!failed) {
      const bool postgres = tx.dialect().engine() == sqldb::Engine::kPostgres;
      Error payload;
      if (cover) {
        const std::string cover_json = json::Marshal(*cover);
        payload =
            tx.Exec(
                  ctx,
                  postgres
                      ? "UPDATE library_assets SET payload = CAST(jsonb_set(jsonb_set(CAST(payload "
                        "AS jsonb), '{thumbnailUrl}', to_jsonb(CAST(? AS text))), '{cover}', "
                        "CAST(? AS jsonb)) AS text) WHERE id = ? AND scope = ?"
                      : "UPDATE library_assets SET payload = json_set(payload, '$.thumbnailUrl', "
                        "?, '$.cover', json(?)) WHERE id = ? AND scope = ?",
                  cover_url, cover_json, asset_id, key)
                .error();
      } else {
        payload =
            tx.Exec(
                  ctx,
                  postgres
                      ? "UPDATE library_assets SET payload = CAST(jsonb_set(CAST(payload AS "
                        "jsonb), '{thumbnailUrl}', to_jsonb(CAST(? AS text))) AS text) WHERE id = "
                        "? AND scope = ?"
                      : "UPDATE library_assets SET payload = json_set(payload, '$.thumbnailUrl', "
                        "?) WHERE id = ? AND scope = ?",
                  cover_url, asset_id, key)
                .error();
      }
      if (payload) return payload;
      done.previous_cover = StoredCover(*row);
    }
    PLUVO_TRY(BumpMetadataRevision(ctx, tx, scope));
    done.written = true;
    return Error();
  }));
  return done;
}

}  // namespace pluvo::repository::assetcatalog
