// PluginView: what the plug-in runtime's merged catalog declares, as the studio sees it: the
// catalog and its credential groups and setups, the route a message resolves to, a route's
// declaration, and the presentation rules applied before a catalog is shown. A plain value
// built per call over the runtime and the error that kept it from opening; with that error
// every operation answers it (or nothing), and without a runtime they answer "generation
// plugins are not installed" (or nothing).
//
//   PluginView plugins(runtime, install_err);
//   PLUVO_ASSIGN_OR_RETURN(ModelRoute route, plugins.ResolveRoute(ctx, message));
//   ModelCatalog shown = plugins.Snapshot();
//   plugins.ApplyPresentation(shown);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/setup.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/voicepreview/service.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generation::catalog {

namespace contract = generationengine;

class PluginView final : public voicepreview::RouteCatalog {
 public:
  PluginView() = default;
  // runtime may be null or absent (plug-ins not installed).
  PluginView(std::shared_ptr<generationplugins::Runtime> runtime, Error installation_error)
      : runtime_(std::move(runtime)), installation_error_(std::move(installation_error)) {}

  // Families, versions, routes and providers: no text-stream routes, no source states.
  [[nodiscard]] contract::ModelCatalog Snapshot() const;
  // The whole catalog, source states included.
  [[nodiscard]] contract::ModelCatalog DeclarationCatalog() const;
  [[nodiscard]] std::vector<contract::ProviderCredentials> CredentialSnapshot() const;
  [[nodiscard]] std::vector<contract::ProviderSetup> SetupSnapshot() const;

  // The message's route, or the default route of its kind (the smallest positive default
  // priority among available routes) when it names none; a route that no longer matches the
  // family, version or model the message names fails with kRouteChangedMessage.
  [[nodiscard]] Result<contract::ModelRoute> ResolveRoute(
      const Context& ctx, const domain::generationrecords::GenerationMessageRequest& message) const;
  // The route named by a task's route id ("<route id>:<rest>").
  [[nodiscard]] Result<contract::ModelRoute> RouteForTaskID(const Context& ctx,
                                                            const std::string& task_route_id) const;
  // The registry's declaration, found or not.
  [[nodiscard]] Result<std::optional<contract::ModelRoute>> LookupRouteDeclaration(
      const std::string& route_id) const override;

  // Families that declare an empty-state description are shown disabled with it while no
  // route uses them, and lose their unused versions.
  void ApplyPresentation(contract::ModelCatalog& catalog) const;
  void RequestRefresh() const;

  // The runtime when one is installed and no installation error stands; else null.
  [[nodiscard]] generationplugins::Runtime* InstalledRuntime() const;
  [[nodiscard]] const Error& installation_error() const { return installation_error_; }
  // The installation error, else "generation plugins are not installed" without a runtime,
  // else no error.
  [[nodiscard]] Error RequireRuntime() const;

 private:
  std::shared_ptr<generationplugins::Runtime> runtime_;
  Error installation_error_;
};

}  // namespace pluvo::service::generation::catalog
