// Provider responses whose assets are kept in the media library: each saved asset carries its
// library id, download path and poster URL in its metadata.
#include <memory>
#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/results/asset_cache.h"
#include "services/server/internal/service/generation/results/asset_store.h"
#include "services/server/internal/service/generation/results/save_options.h"

namespace pluvo::service::generation::core {

namespace contract = generationengine;

contract::Response GenerationService::CacheGenerationResponseAssets(
    const Context& ctx, contract::Response response) const {
  return CacheGenerationResponseAssetsFor(ctx, "", std::move(response));
}

contract::Response GenerationService::CacheGenerationResponseAssetsFor(
    const Context& ctx, std::string_view project_id, contract::Response response) const {
  const Fields& f = *fields_;
  results::Cache cache{.artifacts = f.artifact_store};
  if (f.media_assets)
    cache.store = std::make_shared<results::MediaLibraryAssetStore>(*f.media_assets);
  return cache.StoreResponse(ctx, std::move(response),
                             results::MediaSaveOptions(project_id, "", ""));
}

}  // namespace pluvo::service::generation::core
