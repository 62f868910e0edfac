/*
 * Reads project references joined to their library assets and decodes each joined row into one
 * nested model. The public lookups supply a WHERE clause to a shared SELECT, and a shared query
 * helper collects the rows. Decoding goes by column position, so the reference column list, its
 * count and the scan order have to change together. Lookups that take a handle can run inside a
 * caller's transaction and see its uncommitted writes; the others use the repository's own handle.
 */
#include "services/server/internal/repository/media/project_asset_repository.h"

#include <tuple>

#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "packages/sqldb/decode.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::media {
namespace {

// The order here is the order in which ScanProjectAsset decodes. A new column needs an entry here,
// a field in the scan tuple and a higher kProjectAssetColumnCount.
constexpr std::string_view kProjectAssetColumns =
    "r.id, r.project_id, r.asset_id, r.identity_key, r.parent_id, r.folder_id, r.sort_order, "
    "r.created_at, r.updated_at";

// The reference columns followed by every column of its library asset.
std::string SelectProjectAssets() {
  // An inner join: a reference whose library asset row is gone yields no result at all, so callers
  // see it as missing. The aliases r and a are what the WHERE clauses of the callers refer to.
  return "SELECT " + std::string(kProjectAssetColumns) + ", " +
         ColumnList<assetcatalog::AssetModel>("a") +
         " FROM project_reference_assets r JOIN library_assets a ON a.id = r.asset_id ";
}

constexpr int kProjectAssetColumnCount = 9;

// The asset's columns follow the reference's in the order of its column table.
Error ScanProjectAsset(const sqldb::Row& row, ProjectReferenceAssetModel* m) {
  const int columns = static_cast<int>(ColumnCount<assetcatalog::AssetModel>());
  // Checked before any column is read, so a mismatch fails with the count instead of decoding
  // values into the wrong fields.
  if (row.ColumnCount() != kProjectAssetColumnCount + columns) {
    return Errorf("scanning %d columns into a project asset", row.ColumnCount());
  }
  int i = 0;
  // Hands out columns from left to right through the shared index i. The nine reference fields
  // take 0 to 8, so the first asset column is read at 9.
  auto next = [&](auto* field) -> Error {
    const int at = i++;
    if (Error err = sqldb::Decode(row.Column(at), field)) {
      return Errorf("column %s: %w", row.ColumnName(at), err);
    }
    return Error();
  };
  Error err;
  // The comma fold runs in tuple order, and once err is set the remaining fields are skipped, so
  // the first failing column is the one reported.
  std::apply([&](auto*... fields) { ((err ? void() : void(err = next(fields))), ...); },
             std::make_tuple(&m->id, &m->project_id, &m->asset_id, &m->identity_key, &m->parent_id,
                             &m->folder_id, &m->sort_order, &m->created_at, &m->updated_at));
  if (err) return err;
  // Walks the model's own column table through member pointers, so a column added there is both
  // selected and decoded without a change here.
  std::apply(
      [&](const auto&... col) {
        ((err ? void() : void(err = next(&(m->asset.*(col.member))))), ...);
      },
      assetcatalog::AssetModel::SqlColumns());
  return err;
}

Result<std::vector<ProjectReferenceAssetModel>> QueryProjectAssets(const Context& ctx,
                                                                   sqldb::Handle& db,
                                                                   const std::string& sql,
                                                                   sqldb::Args args) {
  std::vector<ProjectReferenceAssetModel> out;
  // Each row is decoded into a fresh model, so optional fields cannot carry over from the row
  // before. If a row fails to decode, the rows gathered so far are dropped and only the error is
  // returned.
  Error err = db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    ProjectReferenceAssetModel m;
    PLUVO_TRY(ScanProjectAsset(row, &m));
    out.push_back(std::move(m));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

Result<std::vector<ProjectReferenceAssetModel>> ProjectAssetRepository::ListProjectAssets(
    const Context& ctx, std::string_view project_id) const {
  // The final r.id breaks ties, so references with equal sort_order and updated_at keep a stable
  // order between calls.
  const std::string sql = SelectProjectAssets() +
                          "WHERE r.project_id = ? AND a.archived = 0 AND a.storage_status <> ? "
                          "ORDER BY r.sort_order, r.updated_at DESC, r.id";
  Result<std::vector<ProjectReferenceAssetModel>> rows = QueryProjectAssets(
      ctx, *db_, sql, sqldb::MakeArgs(strings::TrimSpaceCopy(project_id), std::string("trashed")));
  if (!rows.ok()) return Errorf("listing project assets: %w", rows.error());
  return rows;
}

Result<ProjectReferenceAssetModel> ProjectAssetRepository::GetOn(const Context& ctx,
                                                                 sqldb::Handle& db,
                                                                 std::string_view project_id,
                                                                 std::string_view id) const {
  // Has no archived or trashed condition, unlike the list, so a reference stays readable by id
  // after its asset leaves the listing.
  const std::string sql = SelectProjectAssets() + "WHERE r.project_id = ? AND r.id = ? LIMIT 1";
  PLUVO_ASSIGN_OR_RETURN(std::vector<ProjectReferenceAssetModel> rows,
                         QueryProjectAssets(ctx, db, sql,
                                            sqldb::MakeArgs(strings::TrimSpaceCopy(project_id),
                                                            strings::TrimSpaceCopy(id))));
  // The query helper treats zero rows as success; turning that into not-found happens here.
  if (rows.empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows.front());
}

Result<ProjectReferenceAssetModel> ProjectAssetRepository::GetProjectAsset(
    const Context& ctx, std::string_view project_id, std::string_view id) const {
  // GetOn leaves errors unlabelled so that each caller can add its own wording; this is where the
  // label for direct reads is added.
  Result<ProjectReferenceAssetModel> row = GetOn(ctx, *db_, project_id, id);
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("getting project asset: %w", row.error());
  }
  return row;
}

Result<ProjectReferenceAssetModel> ProjectAssetRepository::GetProjectAssetByIdentity(
    const Context& ctx, sqldb::Handle& db, std::string_view project_id,
    std::string_view identity) const {
  const std::string sql =
      SelectProjectAssets() + "WHERE r.project_id = ? AND r.identity_key = ? LIMIT 1";
  // The identity is normalised here as well, so a raw path finds its row: "Ref\A.png" looks up
  // "ref/a.png".
  Result<std::vector<ProjectReferenceAssetModel>> rows =
      QueryProjectAssets(ctx, db, sql,
                         sqldb::MakeArgs(strings::TrimSpaceCopy(project_id),
                                         NormalizeProjectAssetIdentityKey(identity)));
  if (!rows.ok()) return Errorf("getting project asset by identity: %w", rows.error());
  if (rows->empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows->front());
}

}  // namespace pluvo::repository::media
