/*
 * Builds the service, holds its injected sources and answers the credential look-ups that use
 * them. Setters replace a callable under an exclusive lock on config_mu_; the private getters copy
 * it under a shared lock, so that it can run after the lock is released. The values taken from
 * SettingsOptions are const members and need no lock.
 */
#include "services/server/internal/service/settings/settings.h"

#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::settings {

// Blanks are trimmed before slashes: "  host/v1//  " becomes "host/v1//" and then "host/v1". In
// the other order the trailing blanks would shield the slashes.
Settings::Settings(std::shared_ptr<CredentialReader> credentials,
                   std::shared_ptr<AppSettingStore> app_settings, SettingsOptions options)
    : credentials_(std::move(credentials)),
      app_settings_(std::move(app_settings)),
      model_platform_ids_(std::move(options.model_platforms)),
      generation_cli_provider_ids_(std::move(options.generation_clis)),
      quorvel_base_url_(strings::TrimRight(strings::TrimSpace(options.quorvel_base_url), "/")) {}

void Settings::SetGenerationCatalogSource(GenerationCatalogSource source) {
  std::unique_lock lock(config_mu_);
  generation_catalog_ = std::move(source);
}

void Settings::SetGenerationCredentialSource(GenerationCredentialSource source) {
  std::unique_lock lock(config_mu_);
  generation_credentials_ = std::move(source);
}

void Settings::SetGenerationSetupSource(GenerationSetupSource source) {
  std::unique_lock lock(config_mu_);
  generation_setups_ = std::move(source);
}

// One lock covers all three checks, so they describe the same moment. The mutation wrapper is not
// counted.
bool Settings::HasGenerationSources() const {
  std::shared_lock lock(config_mu_);
  return generation_catalog_ && generation_credentials_ && generation_setups_;
}

void Settings::SetGenerationSetupMutation(GenerationSetupMutation mutation) {
  std::unique_lock lock(config_mu_);
  generation_setup_mutation_ = std::move(mutation);
}

GenerationCatalogSource Settings::catalog_source() const {
  std::shared_lock lock(config_mu_);
  return generation_catalog_;
}

GenerationCredentialSource Settings::credential_source() const {
  std::shared_lock lock(config_mu_);
  return generation_credentials_;
}

GenerationSetupSource Settings::setup_source() const {
  std::shared_lock lock(config_mu_);
  return generation_setups_;
}

GenerationSetupMutation Settings::setup_mutation() const {
  std::shared_lock lock(config_mu_);
  return generation_setup_mutation_;
}

std::vector<ProviderCredentials> Settings::GenerationCredentialGroups() const {
  // The local copy keeps the callable alive and lets it run without config_mu_, so a slow source
  // does not hold up a setter.
  GenerationCredentialSource source = credential_source();
  if (!source) return {};
  return source();
}

// Credentials follow the same on/off rule as the provider they belong to.
bool Settings::CredentialProviderEnabled(std::string_view provider_id) const {
  return GenerationProviderEnabled(provider_id);
}

}  // namespace pluvo::service::settings
