// The settings and credential services as the plug-in host sees them: provider setup forms
// registered with the settings service, its provider switches, and stored API keys.
//
//   deps.setups = NewProviderSetups(settings);
//   deps.policy = NewProviderPolicy(settings);
//   deps.credentials = NewHostCredentials(credentials);
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/plugins/host.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app::generationwiring::module {

// Forms are registered with their fields, normaliser and status check; sign-in flows of a
// form are not offered through the settings service.
[[nodiscard]] std::shared_ptr<plugins::ProviderSetups> NewProviderSetups(
    std::shared_ptr<service::settings::Settings> settings);
[[nodiscard]] std::shared_ptr<plugins::CLIProviderPolicy> NewProviderPolicy(
    std::shared_ptr<const service::settings::Settings> settings);
[[nodiscard]] std::shared_ptr<plugins::CredentialReader> NewHostCredentials(
    std::shared_ptr<service::generation::catalog::CredentialReader> credentials);

}  // namespace pluvo::app::generationwiring::module
