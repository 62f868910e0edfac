// What the generation list service needs of its neighbours: the list rows, the media
// library and the project registry. The media and project stores offer account views, so
// that a list operation for a signed-in account sees only that account's projects and
// assets. library_list_stores.h puts the system's repositories and media facade behind
// them.
//
//   class Rows : public GenerationListAssetStore { ... };   // a test's own list rows
//   GenerationListAssetService lists(rows, media, projects, Error());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/generationstore/store_models.h"
#include "services/server/internal/service/media/media_asset.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::lists {

using repository::generationstore::GenerationListAssetModel;
using repository::generationstore::GenerationListAssetScope;

// The rows of the lists.
class GenerationListAssetStore {
 public:
  virtual ~GenerationListAssetStore() = default;
  // Inserts each id not yet in the scope, all or nothing, and answers those it inserted.
  virtual Result<std::vector<std::string>> AddBatch(const Context& ctx,
                                                    const GenerationListAssetScope& scope,
                                                    std::string_view document_id,
                                                    std::string_view section_id,
                                                    const std::vector<std::string>& asset_ids) = 0;
  virtual Result<bool> Delete(const Context& ctx, const GenerationListAssetScope& scope,
                              std::string_view asset_id) = 0;
  // Newest first, ties by asset id.
  virtual Result<std::vector<GenerationListAssetModel>> List(
      const Context& ctx, const GenerationListAssetScope& scope) = 0;
};

// The media library.
class GenerationListMediaAssetStore {
 public:
  virtual ~GenerationListMediaAssetStore() = default;
  // Found false without error when there is no such asset.
  virtual Result<media::FoundMediaAsset> Get(std::string_view asset_id) const = 0;
  // The same store reading only the account's assets.
  virtual std::shared_ptr<const GenerationListMediaAssetStore> ForAccount(
      std::string_view account_id) const = 0;
};

// Offered by a media store that can make an asset an asset of a project whose assets live
// in the asset catalog.
class GenerationListProjectLocalMediaStore {
 public:
  virtual ~GenerationListProjectLocalMediaStore() = default;
  virtual Result<media::MediaAsset> EnsureProjectLocalAsset(
      const Context& ctx, std::string_view project_id, std::string_view asset_id,
      const media::ProjectCopyRequest& request) const = 0;
};

// The project registry.
class GenerationListProjectStore {
 public:
  virtual ~GenerationListProjectStore() = default;
  virtual Result<bool> ProjectExists(const Context& ctx, std::string_view project_id) const = 0;
  // The same registry seeing only the account's projects.
  virtual std::shared_ptr<const GenerationListProjectStore> ForAccount(
      std::string_view account_id) const = 0;
};

}  // namespace pluvo::service::generation::lists
