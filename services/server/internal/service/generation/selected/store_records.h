// The selection records of the API and of the task store, which keeps its own copies of
// them: a request as the store takes it and a stored record as clients see it. The store
// takes no poster, inline content, download path or source key from a request (a stored
// selection shows the library asset's own), and an absent selected flag selects.
//
//   tasks::UpdateSelectedGenerationAssetRequest to_store = StoreSelectionRequest(request);
//   gen::SelectedGenerationAssetRecord shown = SelectionRecordFromStore(stored);
#pragma once

#include <vector>

#include "services/server/internal/domain/generation/asset_bodies.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/selection_request.h"

namespace pluvo::service::generation::selected {

[[nodiscard]] tasks::UpdateSelectedGenerationAssetRequest StoreSelectionRequest(
    const domain::generation::UpdateSelectedGenerationAssetRequest& request);

[[nodiscard]] domain::generation::SelectedGenerationAssetRecord SelectionRecordFromStore(
    tasks::SelectedGenerationAssetRecord record);

[[nodiscard]] std::vector<domain::generation::SelectedGenerationAssetRecord>
SelectionRecordsFromStore(std::vector<tasks::SelectedGenerationAssetRecord> records);

}  // namespace pluvo::service::generation::selected
