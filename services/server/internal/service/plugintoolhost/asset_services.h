// "asset-library@1/stage" and "asset-library@1/import": the session checks the shape of
// the request and hands it to the application's asset host, which decides what may be
// staged or imported.
#pragma once

#include <string>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/asset_host.h"

namespace pluvo::service::plugintoolhost {

inline constexpr int64_t kMaxAssetBytes = int64_t{20} << 30;

// {"scope", "id", "kind", "maxBytes"} -> {"path"} of the staged copy in the call's
// temporary directory.
[[nodiscard]] Result<json::Raw> StageAsset(const Context& ctx, AssetHost* assets,
                                           const std::string& project_id,
                                           const std::string& call_temp_dir,
                                           const json::Raw& input);

// {"path", "sourceIdentity", "filename", "operationId", "maxBytes"} -> {"id"}; path names a
// file below "exports/" of the call's temporary directory.
[[nodiscard]] Result<json::Raw> ImportAsset(const Context& ctx, AssetHost* assets,
                                            const std::string& project_id,
                                            const std::string& call_temp_dir,
                                            const json::Raw& input);

}  // namespace pluvo::service::plugintoolhost
