// The download sources of one catalog installation, from the download-source settings: the
// "runtime" section applies to every installation whose catalog id has a section, the
// catalog project's own section adds to it, the active profile chooses the values, and the
// official profile is the fallback while the user keeps it enabled.
//
//   PLUVO_ASSIGN_OR_RETURN(runtime::handle::CatalogInstallationSettings s,
//                          ResolveRuntimeCatalogInstallationSettings(ctx, store, "comfyui", {}));
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/runtime.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"

namespace pluvo::service::runtimemanager::sources {

// store may be null (the defaults); only the first tree is read, the compiled root catalog
// when none is given. A catalog id without a section gives empty settings, which leave the
// runtime library to its own addresses.
Result<runtime::handle::CatalogInstallationSettings> ResolveRuntimeCatalogInstallationSettings(
    const Context& ctx, access::AppSettingStore* store, std::string_view catalog_id,
    const std::vector<std::shared_ptr<const catalog::Tree>>& trees);

}  // namespace pluvo::service::runtimemanager::sources
