// The generation runtime's merged catalog and provider setups as the settings service keeps
// them: the parts the model platform list reads, and each setup form with its normaliser and
// status check (sign-in flows of a form are not offered through the settings service).
//
//   settings->SetGenerationCatalogSource([g] { return CatalogOf(g->GenerationCatalogSnapshot());
//   }); settings->SetGenerationSetupSource([g] { return SetupsOf(g->GenerationSetupSnapshot()); });
#pragma once

#include <vector>

#include "packages/generation/catalog.h"
#include "packages/generation/setup.h"
#include "services/server/internal/service/settings/generation_contract.h"

namespace pluvo::service::settings {

[[nodiscard]] ModelCatalog CatalogOf(const ::pluvo::generation::ModelCatalog& catalog);
[[nodiscard]] SetupField SetupFieldOf(const ::pluvo::generation::SetupField& field);
[[nodiscard]] std::vector<ProviderSetup> SetupsOf(
    const std::vector<::pluvo::generation::ProviderSetup>& setups);

}  // namespace pluvo::service::settings
