/*
 * Answers the catalog operations by asking the installed-plug-ins source for the current runtime,
 * wrapping it in a plug-in or configured view and passing the call on. Snapshots and refreshes go
 * through the plug-in view alone; route choice, providers and the desktop list also need the
 * policy and credentials of the configured view. As no view outlives its call, two calls in a row
 * may see different runtimes.
 */
#include "services/server/internal/service/generation/catalog/catalog_views.h"

#include "services/server/internal/domain/account.h"

namespace pluvo::service::generation::catalog {

// A null voice_previews is replaced by a service built without a store, so the methods below can
// use the pointer without testing it.
CatalogViews::CatalogViews(InstalledPluginsSource plugins, Configuration configuration,
                           std::shared_ptr<const voicepreview::Service> voice_previews,
                           AccountListLimits account_limits)
    : plugins_(std::move(plugins)),
      configuration_(std::move(configuration)),
      voice_previews_(voice_previews ? std::move(voice_previews)
                                     : std::make_shared<const voicepreview::Service>(nullptr)),
      account_limits_(account_limits) {}

PluginView CatalogViews::Plugins() const {
  // Calling an empty std::function throws, so the source is tested before it is asked.
  if (!plugins_) return PluginView();
  InstalledPlugins installed = plugins_();
  return PluginView(std::move(installed.runtime), std::move(installed.installation_error));
}

ConfiguredView CatalogViews::Configured() const {
  return ConfiguredView(Plugins(), configuration_);
}

void CatalogViews::RequestModelCatalogRefresh() const { Plugins().RequestRefresh(); }

void CatalogViews::ModelConfigurationChanged() const {
  // One view serves both steps, so the cache that is cleared and the catalog that is refreshed
  // come from the same reading of the source.
  PluginView plugins = Plugins();
  if (generationplugins::Runtime* runtime = plugins.InstalledRuntime()) {
    runtime->InvalidateAvailability();
  }
  // Asked for after the cached answers are dropped, and also when the view has no runtime to
  // invalidate.
  plugins.RequestRefresh();
}

contract::ModelCatalog CatalogViews::GenerationCatalogSnapshot() const {
  return Plugins().Snapshot();
}

std::vector<contract::ProviderCredentials> CatalogViews::GenerationCredentialSnapshot() const {
  return Plugins().CredentialSnapshot();
}

std::vector<contract::ProviderSetup> CatalogViews::GenerationSetupSnapshot() const {
  return Plugins().SetupSnapshot();
}

bool CatalogViews::RouteConfigured(const std::string& route_id) const {
  return Configured().RouteConfigured(route_id);
}

domain::generationrecords::GenerationModelsResponse CatalogViews::ListGenerationModels() const {
  // The same view supplies the routes and filters the voice samples, so the two halves of the
  // response cannot describe different runtimes.
  ConfiguredView view = Configured();
  if (view.plugins().installation_error()) return {};
  domain::generationrecords::GenerationModelsResponse response = view.List();
  response.voice_previews = voice_previews_->ListAssets(view.plugins());
  return response;
}

Result<domain::generationrecords::GenerationModelsResponse>
CatalogViews::ListGenerationModelsContext(const Context& ctx) const {
  // Without an account the result is always a value, even after an installation error; the account
  // list can return an error instead.
  if (domain::AccountID(ctx).empty()) return ListGenerationModels();
  return ListAccountModels(ctx, Plugins(), account_limits_);
}

Result<domain::generationrecords::GenerationVoicePreviewResponse>
CatalogViews::PreviewGenerationVoice(
    const Context& ctx,
    const domain::generationrecords::GenerationVoicePreviewRequest& request) const {
  PLUVO_ASSIGN_OR_RETURN(domain::generationrecords::GenerationAsset asset,
                         voice_previews_->PreviewGenerationVoice(Plugins(), ctx, request.route_id,
                                                                 request.voice_id, request.params));
  return domain::generationrecords::GenerationVoicePreviewResponse{.asset = std::move(asset)};
}

Result<std::optional<voicepreview::VoicePreviewContent>>
CatalogViews::GenerationVoicePreviewContent(std::string_view route_id,
                                            std::string_view voice_id) const {
  return voice_previews_->GenerationVoicePreviewContent(Plugins(), route_id, voice_id);
}

Result<contract::ModelRoute> CatalogViews::TextRoute(const std::string& route_id) const {
  return Configured().TextRoute(route_id);
}

Result<contract::ModelRoute> CatalogViews::VisionRoute(const std::string& route_id) const {
  return Configured().VisionRoute(route_id);
}

Result<std::shared_ptr<contract::Provider>> CatalogViews::NewProvider(
    const contract::ModelRoute& route) const {
  return Configured().NewProvider(route);
}

}  // namespace pluvo::service::generation::catalog
