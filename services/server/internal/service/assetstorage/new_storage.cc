#include "services/server/internal/service/assetstorage/new_storage.h"

#include <string>

#include "packages/base/format.h"
#include "services/server/internal/service/assetstorage/local_storage.h"

namespace pluvo::service::assetstorage {

Result<std::unique_ptr<AssetStorage>> New(const config::assetstorage::Config& config,
                                          std::string_view local_root) {
  namespace cfg = config::assetstorage;
  if (config.backend == cfg::kBackendLocal) {
    return std::unique_ptr<AssetStorage>(std::make_unique<Local>(std::string(local_root)));
  }
  if (config.backend == cfg::kBackendS3 || config.backend == cfg::kBackendOSS) {
    return Errorf("%w: %q", ErrCloudStorageUnavailable, config.backend);
  }
  return ErrUnknownAssetStorage;
}

}  // namespace pluvo::service::assetstorage
