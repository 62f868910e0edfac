// Cache: saves every asset of a provider response into the media library and points the
// asset at its library copy. Inline content (base64, data URIs), http and https downloads
// and plug-in artifacts ("generation-artifact://") are saved; any other URL is refused.
// Each position gets a cache key of its own, used as the save's operation id, so saving the
// same response again finds the same library assets.
//
//   Cache cache{.store = store, .artifacts = artifacts};
//   response = cache.StoreResponse(ctx, std::move(response), MediaSaveOptions(project, "", ""));
//   if (NeedsAssetCacheRetry(response)) { /* some asset failed: keep the checkpoint */ }
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/generationengine/artifacts/artifact_reader.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/service/generation/results/asset_store.h"

namespace pluvo::service::generation::results {

struct Cache {
  std::shared_ptr<const AssetStore> store;                                  // may be absent
  std::shared_ptr<generationengine::artifacts::ArtifactReader> artifacts;   // may be absent

  // Never fails as a whole: an asset that could not be saved keeps its URL and base64 text,
  // is logged, and its error text is listed in the response metadata
  // "asset_cache_warnings" in asset order. A saved asset gets the library URL and MIME type,
  // loses its base64 text, and carries "asset_id" (and "download_path", "poster_url" when
  // the library gives them) in its metadata. Without a store the response is returned as it
  // is. The caller's OperationID is replaced by each position's cache key.
  [[nodiscard]] generationengine::Response StoreResponse(
      const Context& ctx, generationengine::Response response,
      const media::MediaAssetSaveOptions& options) const;
};

}  // namespace pluvo::service::generation::results
