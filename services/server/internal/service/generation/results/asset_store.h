// AssetStore: the four media-library saves that result caching makes, so the cache can be
// tested with a fake and run on the real facade (MediaLibraryAssetStore) in the server.
//
//   auto store = std::make_shared<MediaLibraryAssetStore>(media.ForAccount(owner));
//   Cache cache{.store = store, .artifacts = artifact_store};
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/assetstorage/stream.h"
#include "services/server/internal/service/media/media_asset.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::results {

// The asset after a rename and whether the name changed.
struct RenamedAsset {
  media::MediaAsset asset;
  bool changed = false;
};

class AssetStore {
 public:
  virtual ~AssetStore() = default;
  // Base64 text or a whole data URI.
  [[nodiscard]] virtual Result<media::MediaAsset> SaveBase64WithContext(
      const Context& ctx, std::string_view kind, std::string_view mime_type,
      std::string_view payload, std::string_view source_url,
      const media::MediaAssetSaveOptions& options) const = 0;
  [[nodiscard]] virtual Result<media::MediaAsset> SaveReaderWithOptions(
      const Context& ctx, assetstorage::Reader& body, std::string_view kind,
      std::string_view mime_type, std::string_view source_url,
      const media::MediaAssetSaveOptions& options) const = 0;
  // Downloads url; the saved asset's SourceURL is the URL.
  [[nodiscard]] virtual Result<media::MediaAsset> SaveRemoteAssetWithOptions(
      const Context& ctx, std::string_view kind, std::string_view url,
      const media::MediaAssetSaveOptions& options) const = 0;
  [[nodiscard]] virtual Result<RenamedAsset> UpdateFilename(std::string_view asset_id,
                                                            std::string_view filename) const = 0;
};

// The media-asset facade as an AssetStore. Remote saves go through the facade's guarded
// download: http and https only, public addresses, redirects checked the same way, and the
// library's size limit.
class MediaLibraryAssetStore final : public AssetStore {
 public:
  explicit MediaLibraryAssetStore(media::MediaAssets media) : media_(std::move(media)) {}

  Result<media::MediaAsset> SaveBase64WithContext(
      const Context& ctx, std::string_view kind, std::string_view mime_type,
      std::string_view payload, std::string_view source_url,
      const media::MediaAssetSaveOptions& options) const override;
  Result<media::MediaAsset> SaveReaderWithOptions(
      const Context& ctx, assetstorage::Reader& body, std::string_view kind,
      std::string_view mime_type, std::string_view source_url,
      const media::MediaAssetSaveOptions& options) const override;
  Result<media::MediaAsset> SaveRemoteAssetWithOptions(
      const Context& ctx, std::string_view kind, std::string_view url,
      const media::MediaAssetSaveOptions& options) const override;
  Result<RenamedAsset> UpdateFilename(std::string_view asset_id,
                                      std::string_view filename) const override;

 private:
  media::MediaAssets media_;
};

}  // namespace pluvo::service::generation::results
