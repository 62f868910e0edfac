// The storage feature's own routes on the API group: the inventory at
// /api/v1/settings/storage, and its cleanup preview and cleanup.
//
//   handlers.feature_routes.push_back(storage::Routes(storage::NewStorage(service)));
#pragma once

#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/storage/storage.h"

namespace pluvo::http::storage {

void RegisterRoutes(routes::APIGroups& groups, const Storage& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(Storage handler);

}  // namespace pluvo::http::storage
