/*
 * Wraps the settings and credential services in the interfaces that the plug-in host calls. Each
 * adapter shares ownership of its service and forwards calls to it, converting types where the two
 * sides differ. The adapters keep no state of their own, so what a caller sees is the service's
 * answer at that moment.
 */
#include "services/server/internal/app/generationwiring/module/settings_adapters.h"

#include <string>
#include <utility>
#include <vector>

namespace pluvo::app::generationwiring::module {
namespace {

namespace settings = service::settings;
namespace gen = generationengine;

// Carries over just the id, credentials and setup; the other parts of an engine plug-in do not
// reach the settings service.
settings::Plugin SettingsPlugin(const gen::Plugin& plugin) {
  return settings::Plugin{
      .id = plugin.id, .credentials = plugin.credentials, .setup = plugin.setup};
}

class SettingsProviderSetups final : public plugins::ProviderSetups {
 public:
  explicit SettingsProviderSetups(std::shared_ptr<settings::Settings> settings)
      : settings_(std::move(settings)) {}

  plugins::GenerationSetupResolver GenerationProviderSetupResolver(
      std::string provider_id) override {
    return settings_->GenerationProviderSetupResolver(std::move(provider_id));
  }
  Error RegisterGenerationProviderSetup(const gen::Plugin& plugin,
                                        const std::vector<std::string>& read_only) override {
    return settings_->RegisterGenerationProviderSetup(SettingsPlugin(plugin), read_only);
  }
  void SetGenerationSetupMutation(plugins::GenerationSetupMutation mutation) override {
    settings_->SetGenerationSetupMutation(std::move(mutation));
  }

 private:
  std::shared_ptr<settings::Settings> settings_;
};

class SettingsProviderPolicy final : public plugins::CLIProviderPolicy {
 public:
  // The pointer to const limits this adapter to reading the provider switches.
  explicit SettingsProviderPolicy(std::shared_ptr<const settings::Settings> settings)
      : settings_(std::move(settings)) {}
  bool GenerationProviderEnabled(const std::string& provider_id) override {
    return settings_->GenerationProviderEnabled(provider_id);
  }

 private:
  std::shared_ptr<const settings::Settings> settings_;
};

class HostCredentials final : public plugins::CredentialReader {
 public:
  explicit HostCredentials(std::shared_ptr<service::generation::catalog::CredentialReader> inner)
      : inner_(std::move(inner)) {}
  // A failed lookup is returned before any conversion. On success the stored value becomes the
  // key, and its source goes along with it.
  Result<plugins::APIKey> GetAPIKey(const Context& ctx, const std::string& provider_id) override {
    PLUVO_ASSIGN_OR_RETURN(service::generation::catalog::StoredKey key,
                           inner_->GetAPIKey(ctx, provider_id));
    return plugins::APIKey{.key = std::move(key.value), .source = std::move(key.source)};
  }

 private:
  std::shared_ptr<service::generation::catalog::CredentialReader> inner_;
};

}  // namespace

std::shared_ptr<plugins::ProviderSetups> NewProviderSetups(
    std::shared_ptr<settings::Settings> settings) {
  // A missing service gives a null adapter rather than one around a null pointer, so a host can
  // test the adapter itself. The CLI services do so: without setups they leave the client's values
  // unset.
  if (!settings) return nullptr;
  return std::make_shared<SettingsProviderSetups>(std::move(settings));
}

std::shared_ptr<plugins::CLIProviderPolicy> NewProviderPolicy(
    std::shared_ptr<const settings::Settings> settings) {
  if (!settings) return nullptr;
  return std::make_shared<SettingsProviderPolicy>(std::move(settings));
}

std::shared_ptr<plugins::CredentialReader> NewHostCredentials(
    std::shared_ptr<service::generation::catalog::CredentialReader> credentials) {
  // With null credentials the check of a CLI plug-in answers that the user has to sign in.
  if (!credentials) return nullptr;
  return std::make_shared<HostCredentials>(std::move(credentials));
}

}  // namespace pluvo::app::generationwiring::module
