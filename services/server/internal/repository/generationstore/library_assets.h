// Loading the library asset rows (with each asset's project) that task slots and project
// selections show, in a fixed number of queries whatever the number of rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::repository::generationstore::internal {

// The assets of the given ids that exist, by id; repeated ids are loaded once.
Result<std::map<std::string, AssetModel>> LoadLibraryAssets(const Context& ctx, sqldb::Handle& db,
                                                            const std::vector<std::string>& ids);

}  // namespace pluvo::repository::generationstore::internal
