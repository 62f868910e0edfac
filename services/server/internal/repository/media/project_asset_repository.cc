#include "services/server/internal/repository/media/project_asset_repository.h"

#include "packages/base/error.h"
#include "packages/base/strings.h"

namespace pluvo::repository::media {
namespace {

constexpr std::string_view kListProjectAssets =
    "SELECT r.id, r.project_id, r.asset_id, r.parent_id, r.folder_id, r.sort_order, "
    "r.created_at, r.updated_at, a.id, a.kind, a.filename, a.mime_type, a.rel_path, "
    "a.storage_status, a.owner_account_id, a.project_id "
    "FROM project_reference_assets r JOIN library_assets a ON a.id = r.asset_id "
    "WHERE r.project_id = ? AND a.archived = 0 AND a.status <> 'trashed' "
    "ORDER BY r.sort_order, r.id";

}  // namespace

Result<std::vector<ProjectReferenceAssetModel>> ProjectAssetRepository::ListProjectAssets(
    const Context& ctx, std::string_view project_id) const {
  std::vector<ProjectReferenceAssetModel> out;
  Error err = db_->ForEach(
      ctx, kListProjectAssets,
      [&](const sqldb::Row& row) -> Error {
        ProjectReferenceAssetModel m;
        PLUVO_TRY(row.Scan(&m.id, &m.project_id, &m.asset_id, &m.parent_id, &m.folder_id,
                           &m.sort_order, &m.created_at, &m.updated_at, &m.asset.id, &m.asset.kind,
                           &m.asset.filename, &m.asset.mime_type, &m.asset.rel_path,
                           &m.asset.storage_status, &m.asset.owner_account_id,
                           &m.asset.project_id));
        out.push_back(std::move(m));
        return Error();
      },
      strings::TrimSpaceCopy(project_id));
  if (err) return Errorf("listing project assets: %w", err);
  return out;
}

}  // namespace pluvo::repository::media
