// ProjectAssetRepository: the reference assets of projects (`project_reference_assets`),
// each read with the library asset it points to. The document service reads them to keep
// the reference files of an older project out of its Markdown document list; the project
// asset service shows and serves them.
//
//   media::ProjectAssetRepository assets(db);
//   PLUVO_ASSIGN_OR_RETURN(auto refs, assets.ListProjectAssets(ctx, project_id));
//   for (const auto& ref : refs) use(ref.asset.rel_path);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::repository::media {

// One `project_reference_assets` row with its library asset.
struct ProjectReferenceAssetModel {
  std::string id;
  std::string project_id;
  std::string asset_id;
  std::string identity_key;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  int64_t sort_order = 0;
  Time created_at;
  Time updated_at;
  assetcatalog::AssetModel asset;
};

class ProjectAssetRepository {
 public:
  explicit ProjectAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The project's reference assets whose library asset is neither archived nor trashed,
  // by sort order, then the newest change first ("listing project assets: %w").
  [[nodiscard]] Result<std::vector<ProjectReferenceAssetModel>> ListProjectAssets(
      const Context& ctx, std::string_view project_id) const;
  // The project's reference with the id, whatever its asset's state. A missing one is
  // sqldb::ErrRecordNotFound() unwrapped ("getting project asset: %w" otherwise).
  [[nodiscard]] Result<ProjectReferenceAssetModel> GetProjectAsset(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::media
