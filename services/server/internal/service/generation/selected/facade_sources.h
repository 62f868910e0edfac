// The media facade and the document service behind the interfaces the selected-asset
// operations read through. Account views come from the facade's and the service's own
// ForAccount, so an account never sees another account's assets or documents.
//
//   SelectedGenerationAssets selections(store, MediaAssetsSelectionMedia(media),
//                                       DocumentServiceResources(docs), guard);
#pragma once

#include <memory>

#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/selected/selection_sources.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::selected {

// The facade is copied; copies share its state.
[[nodiscard]] std::shared_ptr<SelectionMediaAssets> MediaAssetsSelectionMedia(
    media::MediaAssets media);

// Null for a null service.
[[nodiscard]] std::shared_ptr<DocumentResourceSource> DocumentServiceResources(
    std::shared_ptr<const documents::Service> documents);

}  // namespace pluvo::service::generation::selected
