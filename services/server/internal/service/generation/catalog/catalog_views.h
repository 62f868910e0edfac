// CatalogViews: the model catalog operations of the generation service, over the plug-in
// runtime it installs later, its settings policy, its credential reader and its voice
// previews. Each call builds fresh catalog views over the runtime installed at that moment;
// the object itself keeps nothing but its collaborators. It is also the catalog view text
// completion takes: the text and image-understanding routes and providers for a route.
//
//   CatalogViews catalog([this] { return InstalledPlugins{runtime_, install_err_}; },
//                        {.policy = policy, .credentials = reader}, voice_previews);
//   GenerationModelsResponse models = catalog.ListGenerationModels();
//   catalog.ModelConfigurationChanged();   // after a key or provider setting changed
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/setup.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"
#include "services/server/internal/service/generation/catalog/account_model_list.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"
#include "services/server/internal/service/generation/catalog/plugin_view.h"
#include "services/server/internal/service/generation/text/text_sources.h"
#include "services/server/internal/service/generation/voicepreview/service.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generation::catalog {

// The plug-in runtime as installed now (null before installation) and the error that kept
// it from opening.
struct InstalledPlugins {
  std::shared_ptr<generationplugins::Runtime> runtime;
  Error installation_error;
};
using InstalledPluginsSource = std::function<InstalledPlugins()>;

class CatalogViews final : public text::CatalogView {
 public:
  // An empty source means nothing is installed; voice_previews may be null (no samples).
  CatalogViews(InstalledPluginsSource plugins, Configuration configuration,
               std::shared_ptr<const voicepreview::Service> voice_previews,
               AccountListLimits account_limits = {});

  [[nodiscard]] PluginView Plugins() const;
  [[nodiscard]] ConfiguredView Configured() const;

  // --- Catalog upkeep; nothing without a runtime.
  void RequestModelCatalogRefresh() const;
  // Forgets the cached route availability, then refreshes the catalog.
  void ModelConfigurationChanged() const;

  // --- Snapshots for the settings and capability services.
  [[nodiscard]] contract::ModelCatalog GenerationCatalogSnapshot() const;
  [[nodiscard]] std::vector<contract::ProviderCredentials> GenerationCredentialSnapshot() const;
  [[nodiscard]] std::vector<contract::ProviderSetup> GenerationSetupSnapshot() const;
  [[nodiscard]] bool RouteConfigured(const std::string& route_id) const;

  // --- The models endpoint.
  // The desktop list with the voice samples the catalog allows; empty on an installation
  // error.
  [[nodiscard]] domain::generationrecords::GenerationModelsResponse ListGenerationModels() const;
  // The desktop list, or, for a context that carries an account, the account-mode list.
  [[nodiscard]] Result<domain::generationrecords::GenerationModelsResponse>
  ListGenerationModelsContext(const Context& ctx) const;

  // --- Voice previews, checked against the plug-in catalog.
  [[nodiscard]] Result<domain::generationrecords::GenerationVoicePreviewResponse>
  PreviewGenerationVoice(
      const Context& ctx,
      const domain::generationrecords::GenerationVoicePreviewRequest& request) const;
  [[nodiscard]] Result<std::optional<voicepreview::VoicePreviewContent>>
  GenerationVoicePreviewContent(std::string_view route_id, std::string_view voice_id) const;

  // --- text::CatalogView.
  Result<contract::ModelRoute> TextRoute(const std::string& route_id) const override;
  Result<contract::ModelRoute> VisionRoute(const std::string& route_id) const override;
  Result<std::shared_ptr<contract::Provider>> NewProvider(
      const contract::ModelRoute& route) const override;

 private:
  InstalledPluginsSource plugins_;
  Configuration configuration_;
  std::shared_ptr<const voicepreview::Service> voice_previews_;  // never null
  AccountListLimits account_limits_;
};

}  // namespace pluvo::service::generation::catalog
