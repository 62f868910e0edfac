// A selection request as the task store takes it. The store takes no poster, inline content,
// download path or source key from a request (a stored selection shows the library asset's
// own), and an absent selected flag selects.
//
//   tasks::UpdateSelectedGenerationAssetRequest to_store = StoreSelectionRequest(request);
#pragma once

#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/service/generation/tasks/selection_request.h"

namespace pluvo::service::generation::selected {

[[nodiscard]] tasks::UpdateSelectedGenerationAssetRequest StoreSelectionRequest(
    const domain::generationrecords::UpdateSelectedGenerationAssetRequest& request);

}  // namespace pluvo::service::generation::selected
