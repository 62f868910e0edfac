// Settings: the settings service, exported by the settings module as "pluvo.settings".
// It keeps the user's values for the setup forms of generation providers (registered by
// the plug-in wiring, listed and saved by the settings endpoints, resolved for every
// plug-in call), decides which model platforms and providers are offered, and keeps the
// online service base URL, the JianYing drafts root and the workspace UI preferences.
// Persistent values live in the app setting store, under keys this service owns:
//   "generation.provider-settings.v1." + provider id   {version 1, revision, values}
//   "jianyingdraft.drafts_root"                          an absolute folder
//   "ui." + one of the four preference keys              {state, version 1}
//
//   auto settings = std::make_shared<Settings>(credentials,
//   std::make_shared<AppSettingStoreOver<Repo>>(repo));
//   PLUVO_TRY(settings->RegisterGenerationProviderSetup(plugin, {"baseUrl"}));
//   auto resolve = settings->GenerationProviderSetupResolver(plugin.id);
//   PLUVO_ASSIGN_OR_RETURN(SetupValues values, resolve(ctx));   // secrets included
//   PLUVO_ASSIGN_OR_RETURN(GenerationProviderSettings saved,
//       settings->UpdateGenerationProviderSettings(ctx, plugin.id, {.revision = 0,
//                                                                   .values = {{...}}}));
//
// Stored data that cannot be read is never overwritten: listing shows the provider with a
// problem and saving fails with ErrGenerationSetupUnavailable. A save names the revision
// it edited; a stale one fails with ErrGenerationSetupConflict; a save that changes
// nothing writes nothing.
//
// Thread-safe. The sources and the mutation wrapper are meant to be set once before
// requests arrive; resolvers must not outlive the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/config/platform_ids.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/credential_reader.h"
#include "services/server/internal/service/settings/errors.h"
#include "services/server/internal/service/settings/generation_contract.h"
#include "services/server/internal/service/settings/records.h"

namespace pluvo::service::settings {

inline constexpr std::string_view kGenerationSetupKeyPrefix = "generation.provider-settings.v1.";
inline constexpr std::string_view kJianyingDraftsRootKey = "jianyingdraft.drafts_root";
inline constexpr std::string_view kUIPreferenceKeyPrefix = "ui.";
// The workspace UI preferences, in the order they are read.
inline constexpr std::string_view kUIPreferenceKeys[] = {
    "app.theme.v1", "app.language.v1", "ui-preferences.v1", "browser.settings.v1"};

// Bounds of the stored setup documents and UI preferences.
inline constexpr size_t kMaxGenerationSetupDocument = 65536;
inline constexpr size_t kMaxGenerationSetupValue = 8192;
inline constexpr uint64_t kMaxGenerationSetupRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr size_t kMaxUIPreference = 65536;

using GenerationCatalogSource = std::function<ModelCatalog()>;
using GenerationCredentialSource = std::function<std::vector<ProviderCredentials>()>;
using GenerationSetupSource = std::function<std::vector<ProviderSetup>()>;
// Runs apply for a provider, for example only while the provider has no work running.
using GenerationSetupMutation = std::function<Error(
    const Context& ctx, std::string_view provider_id, const std::function<Error()>& apply)>;
// The current setup values of one provider, secrets included.
using GenerationSetupResolver = std::function<Result<SetupValues>(const Context& ctx)>;

// What the configuration says of the platforms, tools and online service; fixed for the
// life of the service.
struct SettingsOptions {
  // A list (even an empty one) switches off every aggregator platform not in it; none
  // leaves every provider enabled.
  std::optional<std::vector<std::string>> model_platforms;
  // Kept as configured; which providers are offered as command-line tools follows from
  // their credential declarations (GenerationCLIProviderIDs), not from this list.
  std::optional<std::vector<std::string>> generation_clis;
  // Kept trimmed and without trailing "/".
  std::string quorvel_base_url;
};

class Settings {
 public:
  // Either pointer may be null: without credentials secret fields cannot be read; without a
  // store nothing can be saved.
  Settings(std::shared_ptr<CredentialReader> credentials,
           std::shared_ptr<AppSettingStore> app_settings, SettingsOptions options = {});

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // --- Generation provider setups ---

  // Registers the plug-in's setup form (nothing for a plug-in without one). Secret fields
  // and the given names are read-only for users. A second registration of an id replaces
  // the form and keeps the id's place. Fails with ErrGenerationSetupInvalid.
  [[nodiscard]] Error RegisterGenerationProviderSetup(
      const Plugin& plugin, const std::vector<std::string>& read_only_fields = {});
  // Reads the registered provider's current values on every call.
  [[nodiscard]] GenerationSetupResolver GenerationProviderSetupResolver(
      std::string provider_id) const;
  // Every current, enabled provider with a setup form; one that cannot be read carries
  // its problem instead of failing the list.
  [[nodiscard]] Result<GenerationProviderSettingsList> ListGenerationProviderSettings(
      const Context& ctx) const;
  [[nodiscard]] Result<GenerationProviderSettings> UpdateGenerationProviderSettings(
      const Context& ctx, std::string_view provider_id,
      const GenerationProviderSettingsUpdate& update);

  // The credential source's answer (empty without one).
  [[nodiscard]] std::vector<ProviderCredentials> GenerationCredentialGroups() const;
  [[nodiscard]] bool CredentialProviderEnabled(std::string_view provider_id) const;

  void SetGenerationCatalogSource(GenerationCatalogSource source);
  void SetGenerationCredentialSource(GenerationCredentialSource source);
  void SetGenerationSetupSource(GenerationSetupSource source);
  void SetGenerationSetupMutation(GenerationSetupMutation mutation);
  // Whether the catalog, credential and setup sources are all installed.
  bool HasGenerationSources() const;

  // --- Model platforms and generation CLIs ---

  [[nodiscard]] std::optional<std::vector<std::string>> ModelPlatformIDs() const;
  [[nodiscard]] bool GenerationProviderEnabled(std::string_view provider_id) const;
  // Providers with at least one credential held by a local command-line tool.
  [[nodiscard]] std::vector<std::string> GenerationCLIProviderIDs() const;
  // The enabled catalog providers with their available models; a cancelled context gives
  // an empty list.
  [[nodiscard]] std::vector<ModelPlatform> ListModelPlatforms(const Context& ctx) const;

  [[nodiscard]] std::string QuorvelBaseURL() const;

  // --- JianYing drafts root and UI preferences ---

  [[nodiscard]] Result<JianyingDraftSettings> GetJianyingDraftSettings(const Context& ctx) const;
  // An empty root clears the stored one; a path to something that is not a folder is
  // refused (ErrJianyingDraftSettingsInvalid); one that does not exist yet is kept.
  [[nodiscard]] Result<JianyingDraftSettings> SetJianyingDraftSettings(
      const Context& ctx, const JianyingDraftSettings& requested);

  // Preference key (without "ui.") to its stored JSON text, for those stored.
  [[nodiscard]] Result<std::map<std::string, std::string>> UIPreferences() const;
  // Stores the JSON text unchanged once it holds {"state": {...}, "version": 1}.
  [[nodiscard]] Error SetUIPreference(std::string_view key, std::string_view value);

 private:
  struct GenerationSetupEntry {
    std::shared_ptr<const SetupCapability> spec;
    std::set<std::string> read_only;
  };
  struct StoredSetup;
  struct SetupRead;

  // Copies of the injected callables, taken under config_mu_.
  GenerationCatalogSource catalog_source() const;
  GenerationCredentialSource credential_source() const;
  GenerationSetupSource setup_source() const;
  GenerationSetupMutation setup_mutation() const;

  std::vector<ProviderSetup> CurrentGenerationSetups() const;
  std::optional<ProviderSetup> FindCurrentGenerationSetup(std::string_view provider_id) const;
  // A copy of the registered entry, taken under generation_setup_mu_.
  std::optional<GenerationSetupEntry> FindEntry(std::string_view provider_id) const;

  Result<SetupRead> ReadGenerationSetup(const Context& ctx, std::string_view provider_id,
                                        const SetupCapability& capability,
                                        const GenerationSetupEntry& entry) const;
  GenerationProviderSettings GenerationSetupView(std::string_view provider_id,
                                                 const SetupCapability& capability,
                                                 const GenerationSetupEntry* entry) const;
  GenerationProviderSettings GenerationSetupDTO(const Context& ctx, std::string_view provider_id,
                                                const SetupCapability& capability) const;
  Result<GenerationProviderSettings> ApplyGenerationSetupUpdate(
      const Context& ctx, std::string_view provider_id,
      const GenerationProviderSettingsUpdate& update);

  std::shared_ptr<CredentialReader> credentials_;
  std::shared_ptr<AppSettingStore> app_settings_;

  const std::optional<std::vector<std::string>> model_platform_ids_;
  const std::optional<std::vector<std::string>> generation_cli_provider_ids_;
  const std::string quorvel_base_url_;

  // Guards the injected sources.
  mutable std::shared_mutex config_mu_;
  GenerationCatalogSource generation_catalog_;
  GenerationCredentialSource generation_credentials_;
  GenerationSetupSource generation_setups_;
  GenerationSetupMutation generation_setup_mutation_;

  // Guards the registered setups only: never held across a read of the store.
  mutable std::mutex generation_setup_mu_;
  // Serialises the read-modify-write of stored setup values; readers never take it.
  std::mutex generation_setup_write_mu_;
  std::map<std::string, GenerationSetupEntry, std::less<>> generation_setup_entries_;
  std::vector<std::string> generation_setup_order_;
};

}  // namespace pluvo::service::settings
