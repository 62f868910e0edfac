// ConfiguredView: the plug-in catalog view plus what makes a route usable: its provider
// enabled by the policy, its key or sign-in in place (the runtime's check of the route, or,
// without a runtime, the keys the route lists). It picks the text and image-understanding
// routes of text completion, makes providers, and lists the models with per-route
// configuration flags. A plain value built per call; it holds no state of its own.
//
//   ConfiguredView view(PluginView(runtime, install_err), {.policy = p, .credentials = c});
//   PLUVO_TRY(view.RequireConfigured(route));
//   PLUVO_ASSIGN_OR_RETURN(ModelRoute text, view.TextRoute(""));   // the default text route
//   GenerationModelsResponse models = view.List();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/catalog/plugin_view.h"

namespace pluvo::service::generation::catalog {

// Every configuration decision runs its check under this limit.
inline constexpr std::chrono::seconds kConfigurationCheckLimit{3};

// Nothing for an available route that is configured; otherwise why it cannot run: the
// route's own unavailable message, the sign-in hint naming label, or (for a route that is
// not available) its status reason.
[[nodiscard]] Error RequireConfiguredCredentials(bool configured, const std::string& label,
                                                 const contract::ModelRoute& route);

class ConfiguredView {
 public:
  ConfiguredView(PluginView plugins, Configuration configuration)
      : plugins_(std::move(plugins)), configuration_(std::move(configuration)) {}

  const PluginView& plugins() const { return plugins_; }

  // A provider for a route that is available and configured.
  [[nodiscard]] Result<std::shared_ptr<contract::Provider>> NewProvider(
      const contract::ModelRoute& route) const;
  [[nodiscard]] Error RequireConfigured(const contract::ModelRoute& route) const;
  [[nodiscard]] bool Configured(const contract::ModelRoute& route) const;
  [[nodiscard]] bool RouteConfigured(const std::string& route_id) const;
  // The name shown for the route's key: its credential reader's label of the first key,
  // else the key, else the provider for a route without keys.
  [[nodiscard]] std::string CredentialLabel(const contract::ModelRoute& route) const;

  // The catalog with each route's configuration from the runtime's availability cache (never
  // waiting for a check); pending while the catalog or some answers are still coming.
  [[nodiscard]] domain::generationrecords::GenerationModelsResponse List() const;

  // The named text route (blank: the default one) when it can run.
  [[nodiscard]] Result<contract::ModelRoute> TextRoute(const std::string& route_id) const;
  // The named (blank: the default) text route that understands images, when it can run.
  [[nodiscard]] Result<contract::ModelRoute> VisionRoute(const std::string& route_id) const;

 private:
  // The decision behind Configured, its check bounded by the limit on ctx.
  bool ConfiguredWithin(const Context& ctx, const contract::ModelRoute& route) const;
  bool ProviderEnabled(const std::string& provider) const;

  PluginView plugins_;
  Configuration configuration_;
};

}  // namespace pluvo::service::generation::catalog
