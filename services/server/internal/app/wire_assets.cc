// Module assets: the asset storage back end and the media processor of the library, and the
// asset catalog module over the workspace database, hooked into the generation module's
// media facade, tasks and lists and into the documents.
#include <memory>
#include <string_view>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/assets/module.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/start_refusal.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/config/env_vars.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/crash_sweep.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetstorage/new_storage.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::app {
namespace {

// What a killed process left of the library goes before the first request: no upload or
// cover of this process can be in flight yet.
void SweepLibraryDebris(const Context& ctx, const service::assetcatalog::Library& library,
                        const service::workspacepaths::WorkspacePaths& paths) {
  const Time started = ProcessStartTime();
  service::assetcatalog::SweepCoverScratch(paths.CoverScratchDir(), started);
  Result<int> removed =
      service::assetcatalog::SweepUnpublishedUploads(ctx, paths.root, library.repo(), started);
  if (!removed.ok()) {
    Log().Warn("unpublished uploads could not be swept", {{"error", removed.error()}});
  } else if (*removed > 0) {
    Log().Info("unpublished upload objects removed", {{"count", *removed}});
  }
}

// The innermost cause: the transport's own words, without the request around them.
std::string RootCause(const Error& err) {
  const Error* at = &err;
  while (!at->Causes().empty()) at = &at->Causes().front();
  return at->Message();
}

// A hosted deployment proves its bucket before it serves: a wrong setting would otherwise
// surface only as failed uploads and unreadable assets. Each refusal names the setting.
Error CheckAssetStore(const Context& ctx, const service::assetstorage::AssetStorage& store,
                      const config::assetstorage::Config& settings) {
  namespace storage = service::assetstorage;
  const Error err = store.CheckAccess(ctx);
  if (!err || ctx.Done()) return err;
  if (Is(err, storage::ErrStoreUnreachable)) {
    return RefuseStart(Sprintf("cannot reach the asset storage at %s (%s); check %s",
                               settings.endpoint, RootCause(err), config::kEnvAssetEndpoint),
                       err);
  }
  if (Is(err, storage::ErrStoreAccessKeyRefused)) {
    return RefuseStart(Sprintf("the asset storage does not know the access key id; check %s",
                               config::kEnvAssetAccessKeyID),
                       err);
  }
  if (Is(err, storage::ErrStoreSignatureRefused)) {
    return RefuseStart(Sprintf("the asset storage refused the signature of the access key; "
                               "check %s",
                               config::kEnvAssetSecretAccessKey),
                       err);
  }
  if (Is(err, storage::ErrStoreBucketMissing)) {
    return RefuseStart(Sprintf("the asset storage has no bucket %q; check %s", settings.bucket,
                               config::kEnvAssetBucket),
                       err);
  }
  return RefuseStart(
      Sprintf("the asset storage refused its check (%s); check %s, %s and %s", err.Message(),
              config::kEnvAssetEndpoint, config::kEnvAssetRegion, config::kEnvAssetBucket),
      err);
}

}  // namespace

Error ApplicationAssembly::WireAssets(const Context& ctx, const kernel::ModuleContext& module) {
  // Checked before anything is built, so that storage settings the target refuses end
  // the start instead of leaving a library without a store.
  PLUVO_ASSIGN_OR_RETURN(config::assetstorage::Config settings,
                         config::assetstorage::Normalize(config.assets, config.web_mode));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<service::assetstorage::AssetStorage> storage,
                         service::assetstorage::New(settings, workspace_paths.root));
  if (config.web_mode) PLUVO_TRY(CheckAssetStore(ctx, *storage, settings));

  std::shared_ptr<repository::projects::WorkspaceRepository> projects = workspace_repos.workspace;
  // The generation module builds the facade, with its media tools and thumbnails, and the
  // library attached to it; the module "generation-services" runs before this one.
  std::shared_ptr<generationwiring::module::Module> generation = generation_module;
  std::shared_ptr<service::media::MediaAssets> media_assets =
      generation ? generation->MediaAssets : nullptr;
  if (!media_assets) return Error("media assets are not built", ErrorKind::kInternal);
  std::shared_ptr<const service::media::MediaAssets> media = media_assets;
  std::shared_ptr<const service::assetstorage::AssetStorage> store = std::move(storage);
  std::shared_ptr<const service::assetcatalog::MediaProcessor> processor;
  if (settings.processor == config::assetstorage::kBackendOSS) {
    PLUVO_ASSIGN_OR_RETURN(processor, service::assetcatalog::NewOSSProcessor(store));
  } else {
    processor = std::make_shared<service::assetcatalog::LocalProcessor>(
        store, assets::MediaCoverPreparation(media), workspace_paths.CoverScratchDir());
  }

  assets::ModuleInputs inputs{
      .workspace_dir = workspace_paths.root,
      .media_dir = media_dir,
      .db = databases ? databases->workspace_db : nullptr,
      .workspace = projects,
      .documents = workspace_state ? workspace_state->Documents() : nullptr,
      .media = media_assets,
      .tasks = generation ? generation->Tasks : nullptr,
      .list_assets = generation ? generation->ListAssets : std::nullopt,
      // Built with the generation module, whose facade copies must hold it from the start.
      .library = library,
      .cover_scratch_dir = workspace_paths.CoverScratchDir(),
      .storage = store,
  };
  auto built = std::make_shared<const assets::Module>(assets::NewModule(std::move(inputs)));
  asset_assembly = built;
  library = built->library;
  library->ConfigureStorage(std::move(store), std::move(processor));
  SweepLibraryDebris(ctx, *library, workspace_paths);

  // The open file catalogs close with the application resource "asset-catalog" when the
  // host closes; the project lifecycle fences a project's catalog while it moves.
  namespace legacy = service::assetcatalog::legacy;
  PLUVO_TRY(OwnApplicationResource(module, legacy::kCatalogResource,
                                   legacy::CatalogManagerCleanup(built->manager)));
  if (workspace_state && workspace_state->Projects()) {
    workspace_state->Projects()->SetProjectAssetSuspender(
        legacy::ProjectAssetSuspender(built->manager));
  }
  return Error();
}

}  // namespace pluvo::app
