/*
 * Sorts a response's assets into saved and unsaved by their URL alone. IsLocalMediaAssetURL makes
 * that decision for both the retry check and the reduced copy, so the two agree on what is saved.
 */
#include "services/server/internal/service/generation/results/saved_assets.h"

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

namespace pluvo::service::generation::results {

bool IsLocalMediaAssetURL(std::string_view url) {
  auto [route, found] = inputs::LocalAssetRouteFromURL(url);
  // A local route of another store, or one without an asset id, does not count as saved.
  return found && route.store == "media" && !route.asset_id.empty();
}

bool NeedsAssetCacheRetry(const generationengine::Response& response) {
  for (const generationengine::Asset& asset : response.assets) {
    bool has_content =
        !strings::TrimSpace(asset.url).empty() || !strings::TrimSpace(asset.base64).empty();
    // An asset with neither URL nor base64 has nothing to save and asks for no retry. One with a
    // library URL counts as saved even if it still carries base64.
    if (has_content && !IsLocalMediaAssetURL(asset.url)) return true;
  }
  return false;
}

generationengine::Response ForAssetCacheRetry(const generationengine::Response& response) {
  // Field by field, so the unsaved assets' inline content is never copied.
  generationengine::Response out{.id = response.id,
                                 .status = "submitted",
                                 .model = response.model,
                                 .text = response.text,
                                 .usage = response.usage,
                                 .metadata = response.metadata,
                                 .failure = response.failure};
  for (const generationengine::Asset& asset : response.assets) {
    if (IsLocalMediaAssetURL(asset.url)) out.assets.push_back(asset);
  }
  return out;
}

}  // namespace pluvo::service::generation::results
