#include "services/server/internal/service/generation/results/asset_store.h"

#include <utility>

namespace pluvo::service::generation::results {

Result<media::MediaAsset> MediaLibraryAssetStore::SaveBase64WithContext(
    const Context& ctx, std::string_view kind, std::string_view mime_type, std::string_view payload,
    std::string_view source_url, const media::MediaAssetSaveOptions& options) const {
  return media_.SaveBase64WithContext(ctx, kind, mime_type, payload, source_url, options);
}

Result<media::MediaAsset> MediaLibraryAssetStore::SaveReaderWithOptions(
    const Context& ctx, assetstorage::Reader& body, std::string_view kind,
    std::string_view mime_type, std::string_view source_url,
    const media::MediaAssetSaveOptions& options) const {
  return media_.SaveReaderWithOptions(ctx, body, kind, mime_type, source_url, options);
}

Result<media::MediaAsset> MediaLibraryAssetStore::SaveRemoteAssetWithOptions(
    const Context& ctx, std::string_view kind, std::string_view url,
    const media::MediaAssetSaveOptions& options) const {
  return media_.SaveRemoteAssetWithOptions(ctx, kind, url, options);
}

Result<RenamedAsset> MediaLibraryAssetStore::UpdateFilename(std::string_view asset_id,
                                                            std::string_view filename) const {
  PLUVO_ASSIGN_OR_RETURN(media::FoundMediaAsset found, media_.UpdateFilename(asset_id, filename));
  return RenamedAsset{.asset = std::move(found.asset), .changed = found.found};
}

}  // namespace pluvo::service::generation::results
