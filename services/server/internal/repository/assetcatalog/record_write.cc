// The row write of a catalog record: the conflict rules against the stored row, then the
// searchable columns from the record and its JSON as the payload.
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/domain/catalog_sort_time.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::assetcatalog {
namespace {

// The columns an existing row takes from the record; the others (owner, archived flag,
// creation time, project, media facts) stay as stored.
constexpr std::string_view kUpsertUpdate =
    " ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, filename = excluded.filename, "
    "mime_type = excluded.mime_type, size_bytes = excluded.size_bytes, "
    "content_hash = excluded.content_hash, storage_status = excluded.storage_status, "
    "rel_path = excluded.rel_path, url = excluded.url, updated_at = excluded.updated_at, "
    "source = excluded.source, source_url = excluded.source_url";

// Runs after the upsert for new and existing rows alike, because the upsert's conflict clause
// leaves most of these columns out. The placeholders are positional: a column added here needs its
// argument at the same place in the Exec call of ProjectCatalogRecord.
constexpr std::string_view kUpdateRecordColumns =
    "UPDATE library_assets SET scope = ?, location_key = ?, revision = ?, folder_id = ?, "
    "status = ?, payload = ?, created_at_sort = ?, updated_at_sort = ?, updated_at = ? "
    "WHERE id = ?";

// The record's time, or now when its text does not parse.
Time CatalogTime(std::string_view text, const Time& now) {
  Time t = domain::TimeFromString(text);
  return t == Time() ? now : t;
}

// The stored row of the id, if any; a read error other than a missing row fails.
template <typename T>
Result<std::optional<T>> StoredRow(const Context& ctx, sqldb::Handle& tx, std::string_view id) {
  // The column list follows T, so one helper reads both the narrow record row and the full asset
  // row. Where the lock applies, it lasts until the transaction ends, so what the checks saw still
  // holds at the write.
  const std::string sql = "SELECT " + ColumnList<T>() + " FROM library_assets WHERE id = ?" +
                          std::string(internal::ForUpdate(tx));
  Result<T> row = GetArgs<T>(ctx, tx, sql, sqldb::MakeArgs(id));
  if (row.ok()) return std::optional<T>(std::move(row).value());
  // A missing row is a normal outcome, the first write of an id, and becomes an empty optional;
  // other errors must stop the write.
  if (IsRecordNotFound(row.error())) return std::optional<T>();
  return row.error();
}

// An archived row, or one of another scope, refuses even a newer revision. With revision 4 stored,
// 3 conflicts, 5 passes, and 4 passes only if the payload text is equal byte for byte, so that a
// repeated write is accepted.
Error CheckStoredRecord(const CatalogRecordRow& row, const domain::CatalogRecord& record,
                        const std::string& payload) {
  if (row.archived || row.scope != record.scope.Key() || row.revision > record.revision ||
      (row.revision == record.revision && row.payload != payload)) {
    return domain::ErrCatalogConflict;
  }
  return Error();
}

// A null project and an empty one count as the same. A workspace record needs a row without a
// project, while a project record needs a row that already names its project: a stored null
// against scope id p1 conflicts.
Error CheckStoredProject(const AssetModel& row, const domain::CatalogScope& scope) {
  const std::string stored = row.project_id.value_or("");
  if (scope.kind == domain::kCatalogScopeWorkspace && !stored.empty()) {
    return domain::ErrCatalogConflict;
  }
  if (scope.kind == domain::kCatalogScopeProject && stored != scope.id) {
    return domain::ErrCatalogConflict;
  }
  return Error();
}

// Overlays the record on a stored or default-built row, so fields not assigned here keep what they
// held. For an existing row the upsert's conflict clause still decides which values reach the
// table: project_id is set here but not updated there.
void FillFromRecord(const domain::CatalogRecord& record, bool existing, const Time& now,
                    AssetModel* row) {
  row->id = record.id;
  row->project_id = record.scope.kind == domain::kCatalogScopeProject
                        ? std::optional<std::string>(record.scope.id)
                        : std::nullopt;
  row->kind = record.kind;
  row->filename = record.filename;
  row->mime_type = record.mime_type;
  row->size_bytes = record.size_bytes;
  row->content_hash = record.content_hash;
  row->storage_status = record.status;
  row->rel_path = record.location ? LocationRelPath(*record.location) : "";
  // The record's url wins, then the stored one, and a local record with neither gets the content
  // route built from its id.
  if (!record.url.empty()) {
    row->url = record.url;
  } else if (row->url.empty() && record.storage_kind == domain::kStorageLocal) {
    row->url = MediaAssetContentURL(record.id);
  }
  if (!existing) row->created_at = CatalogTime(record.created_at, now);
  row->updated_at = CatalogTime(record.updated_at, now);
  // Just the first origin reaches the columns; a record without origins leaves the row's source as
  // it was.
  if (!record.origins.empty()) {
    row->source = record.origins.front().source;
    row->source_url = record.origins.front().url;
  }
}

// The owner and the archived flag are left to their defaults on a new row ('' and 0) and
// are never changed on an existing one: only the upload and the older media store set them.
bool WrittenByRecord(std::string_view column) {
  return column != "owner_account_id" && column != "archived";
}

// Name, placeholder and argument are appended in one step of the fold, so the nth ? belongs to the
// nth written column. The comma tests must come before push_back, since an empty args marks the
// first column.
Error UpsertAssetRow(const Context& ctx, sqldb::Handle& tx, const AssetModel& row) {
  std::string columns, values;
  sqldb::Args args;
  std::apply(
      [&](const auto&... field) {
        ((WrittenByRecord(field.name)
              ? void((columns.append(args.empty() ? "" : ", ").append(field.name),
                      values.append(args.empty() ? "?" : ", ?"),
                      args.push_back(sqldb::ToValue(row.*(field.member)))))
              : void()),
         ...);
      },
      AssetModel::SqlColumns());
  const std::string sql = "INSERT INTO library_assets (" + columns + ") VALUES (" + values + ")" +
                          std::string(kUpsertUpdate);
  return tx.ExecArgs(ctx, sql, std::move(args)).error();
}

}  // namespace

std::string MediaAssetContentURL(std::string_view asset_id) {
  return "/api/v1/media-assets/" + std::string(asset_id) + "/content";
}

std::string LocationRelPath(const domain::CatalogLocation& location) {
  const std::string prefix = location.root == domain::kCatalogRootLegacyWork ? "work/" : "library/";
  return prefix + location.path;
}

Error AssetCatalogRepository::ProjectCatalogRecord(const Context& ctx, sqldb::Handle& tx,
                                                   const domain::CatalogRecord& record) const {
  PLUVO_TRY(record.Validate());
  const std::string payload = json::Marshal(record);

  PLUVO_ASSIGN_OR_RETURN(std::optional<CatalogRecordRow> stored,
                         StoredRow<CatalogRecordRow>(ctx, tx, record.id));
  if (stored) PLUVO_TRY(CheckStoredRecord(*stored, record, payload));

  PLUVO_ASSIGN_OR_RETURN(std::optional<AssetModel> existing,
                         StoredRow<AssetModel>(ctx, tx, record.id));
  if (existing) PLUVO_TRY(CheckStoredProject(*existing, record.scope));

  const Time now = tx.Now();
  AssetModel row = existing ? std::move(*existing) : AssetModel{};
  // Moving the value out leaves the optional engaged, so has_value still tells whether the row was
  // there.
  FillFromRecord(record, existing.has_value(), now, &row);
  PLUVO_TRY(UpsertAssetRow(ctx, tx, row));

  const std::string location_key = record.location ? record.location->Key() : "";
  // The upsert has just set updated_at from the record; this statement replaces it with the
  // transaction's now, and the record's own update time stays in updated_at_sort.
  return tx
      .Exec(ctx, kUpdateRecordColumns, record.scope.Key(), location_key, record.revision,
            record.folder_id, record.status, payload, domain::CatalogSortTime(record.created_at),
            domain::CatalogSortTime(record.updated_at), now, record.id)
      .error();
}

}  // namespace pluvo::repository::assetcatalog
