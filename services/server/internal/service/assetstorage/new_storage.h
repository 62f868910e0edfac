// Picks the asset store that normalised storage settings name.
//
//   PLUVO_ASSIGN_OR_RETURN(config, config::assetstorage::Normalize(config, web_mode));
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<AssetStorage> store, assetstorage::New(config, root));
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::assetstorage {

// Backend names that are not stores at all.
inline const Error ErrUnknownAssetStorage =
    Sentinel("unknown asset storage", ErrorKind::kInvalidInput);

// "local" gives Local rooted at local_root (the workspace directory), "s3" an S3Storage and
// "oss" an OSSStorage (both ignore local_root); any other backend "unknown asset storage".
[[nodiscard]] Result<std::unique_ptr<AssetStorage>> New(const config::assetstorage::Config& config,
                                                        std::string_view local_root);

}  // namespace pluvo::service::assetstorage
