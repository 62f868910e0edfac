/*
 * Turns the backend name of the settings into a newly built store that the caller owns alone.
 * Names are compared exactly, and one that matches no backend ends in ErrUnknownAssetStorage.
 */
#include "services/server/internal/service/assetstorage/new_storage.h"

#include <string>

#include "packages/base/format.h"
#include "services/server/internal/service/assetstorage/local_storage.h"
#include "services/server/internal/service/assetstorage/oss_storage.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"

namespace pluvo::service::assetstorage {

Result<std::unique_ptr<AssetStorage>> New(const config::assetstorage::Config& config,
                                          std::string_view local_root) {
  namespace cfg = config::assetstorage;
  if (config.backend == cfg::kBackendLocal) {
    // Local keeps its own copy of the root and does not check it here; a bad directory shows up at
    // the first operation.
    return std::unique_ptr<AssetStorage>(std::make_unique<Local>(std::string(local_root)));
  }
  if (config.backend == cfg::kBackendS3) {
    return std::unique_ptr<AssetStorage>(std::make_unique<S3Storage>(config));
  }
  if (config.backend == cfg::kBackendOSS) {
    return std::unique_ptr<AssetStorage>(std::make_unique<OSSStorage>(config));
  }
  return ErrUnknownAssetStorage;
}

}  // namespace pluvo::service::assetstorage
