/*
 * Builds the asset area's routes from whichever services exist and, when there is a library, a
 * background loop for its metadata queue. The route builder checks for each service when it runs:
 * the catalog is registered in every case, the media routes need the media facade, and the
 * reference asset routes need the facade and the document service together. The routes and the
 * loop own shared pointers to their services, so neither depends on the lifetime of the context
 * they were built from.
 */
#include "services/server/internal/app/features/assets/module.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/media_assets.h"
#include "services/server/internal/http/assets/project_assets.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/service/assetcatalog/metadata_worker.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/media/project_assets.h"
#include "services/server/internal/service/projects/project_services.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::assetsmodule {

http::router::AreaBuilder Routes(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> state) {
  return [library = std::move(library), media = std::move(media), asset_use = std::move(asset_use),
          state = std::move(state)](http::router::Handlers& handlers) {
    // The function stays empty without project services, and the catalog is given it in that
    // state.
    http::assets::ReopenProjectFunc reopen;
    if (state && state->Projects()) {
      // The project services are captured on their own, so the hook does not need the whole
      // workspace state.
      std::shared_ptr<service::projects::ProjectServices> projects = state->Projects();
      // Bound to the account only when the request carries one: the desktop has none, and an
      // account-bound registry refuses to register a project without an owner.
      reopen = [projects](const Context& ctx, std::string_view directory) {
        const std::string account = domain::AccountID(ctx);
        if (account.empty()) return projects->Reopener().ReopenProject(ctx, directory);
        return projects->Reopener().ForAccount(account).ReopenProject(ctx, directory);
      };
    }
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    // The library, the asset use and the media facade may be null here. They are copied rather
    // than moved because the builder still owns them, and the media facade is used again below.
    routes.push_back(
        http::assets::Routes(http::assets::NewAssetCatalog({.library = library,
                                                            .asset_use = asset_use,
                                                            .media = media,
                                                            .reopen = std::move(reopen)})));
    if (media) {
      routes.push_back(
          http::assets::Routes(http::assets::NewMediaAssets(media, media->ImagePreviews())));
    }
    // Reference assets live in the media directory or their project's directory.
    if (media && state && state->Documents() && state->Documents()->project_asset_repository()) {
      std::shared_ptr<service::documents::Service> documents = state->Documents();
      routes.push_back(http::assets::Routes(http::assets::NewProjectAssets(
          service::media::ProjectAssets::NewProjectAssetsFromRepository(
              documents->project_asset_repository(), media->MediaDir(),
              documents->workspace_repository(), Error()),
          media->ImagePreviews())));
    }
  };
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  Feature feature{.routes = Routes(shared.library, shared.media_assets, shared.asset_use,
                                   shared.workspace_state)};
  // The metadata queue's rows are the library's, which the instances on one database share.
  if (shared.library) {
    // The loop takes its own shared pointer, converted to a const library. The worker receives a
    // plain reference, so this capture is what keeps the library alive while it runs.
    feature.loop =
        [library = std::shared_ptr<const service::assetcatalog::Library>(shared.library)](
            const Context& ctx) { service::assetcatalog::RunMetadataWorker(ctx, *library); };
    // Without this each instance would run its own worker over the same rows.
    feature.loop_on_leader_only = true;
  }
  return feature;
}

}  // namespace pluvo::app::assetsmodule
