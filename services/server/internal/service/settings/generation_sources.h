// The generation runtime's merged catalog as the settings service keeps it: the parts the
// model platform list reads.
//
//   settings->SetGenerationCatalogSource([g] { return CatalogOf(g->GenerationCatalogSnapshot());
//   });
#pragma once

#include <vector>

#include "packages/generationengine/catalog.h"
#include "services/server/internal/service/settings/generation_contract.h"

namespace pluvo::service::settings {

[[nodiscard]] ModelCatalog CatalogOf(const generationengine::ModelCatalog& catalog);

}  // namespace pluvo::service::settings
