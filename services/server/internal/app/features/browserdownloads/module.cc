/*
 * Opens the transfer store, wires the download service to the media, project and document
 * services, and offers its routes and import loop as a feature. Start runs in a fixed order:
 * directory, service, registered release, target hooks, and only then the feature, so no request
 * or import meets a half-wired service. The routes, the loop and the release share one service,
 * which is how a destination accepted over HTTP reaches the loop. Project and section checks
 * refuse with the hand-over's own errors, so the routes can map them.
 */
#include "services/server/internal/app/features/browserdownloads/module.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/app/assets/creation_targets.h"
#include "services/server/internal/http/assets/browser_downloads.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/browserdownload/creation_candidates.h"
#include "services/server/internal/service/browserdownload/service.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::browserdownloadsmodule {
namespace {

namespace bd = service::browserdownload;

constexpr std::string_view kBrowserDownloadsResource = "browser-downloads";

// Adapts the media facade to the importer interface of the download service. It passes the reader,
// the options and the result through unchanged and shares ownership of the facade.
class FacadeImporter final : public bd::Importer {
 public:
  explicit FacadeImporter(std::shared_ptr<const service::media::MediaAssets> media)
      : media_(std::move(media)) {}
  Result<service::media::MediaAsset> SaveReaderWithOptions(
      const Context& ctx, service::assetstorage::Reader& body, std::string_view kind,
      std::string_view mime_type, std::string_view source_url,
      const service::media::MediaAssetSaveOptions& options) const override {
    return media_->SaveReaderWithOptions(ctx, body, kind, mime_type, source_url, options);
  }

 private:
  std::shared_ptr<const service::media::MediaAssets> media_;
};

// A missing repository, an unknown project and a trashed one give the same error, so a caller
// cannot tell them apart.
bd::ProjectValidator ProjectValidator(
    std::shared_ptr<repository::projects::WorkspaceRepository> projects) {
  return [projects](const Context& ctx, std::string_view id) -> Error {
    // A cancelled request is reported as such before the lookup, not as an unknown project.
    PLUVO_TRY(ctx.Err());
    if (!projects) return bd::ErrBrowserTransferNotFound;
    Result<repository::projects::WorkspaceProjectModel> row = projects->GetProject(ctx, id);
    if (!row.ok()) {
      // Only a missing row becomes "not found". Other database errors are passed on as they are,
      // so a failing database does not look like a wrong project id.
      if (Is(row.error(), sqldb::ErrRecordNotFound())) return bd::ErrBrowserTransferNotFound;
      return row.error();
    }
    if (row->status == "trashed") return bd::ErrBrowserTransferNotFound;
    return Error();
  };
}

// Accepts only an active section of that document in the project; a refusal also tests
// as the hand-over's own error, which its routes answer.
bd::TargetValidator TargetCheck(std::shared_ptr<const service::documents::Service> documents) {
  return [documents](const Context& ctx, std::string_view project_id,
                     const bd::BrowserImportTarget& target) -> Error {
    Error err = assets::ValidateCreationTarget(ctx, documents.get(), project_id, target.document_id,
                                               target.section_id);
    // Both errors stay testable after the join. The message has the target's reason first and
    // "invalid browser transfer" on the next line.
    if (err) return Join(err, bd::ErrInvalidBrowserTransfer);
    return Error();
  };
}

}  // namespace

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext& module) {
  const std::string dir =
      filepath::Join(shared.workspace_paths.GlobalMetadataDir(), "desktop-transfers");
  // A failure in this or the next two steps ends Start before there is a service to close.
  PLUVO_TRY(MkdirAll(dir, 0700));
  PLUVO_ASSIGN_OR_RETURN(std::string owned, shared.workspace_paths.OwnedPath(dir));
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<bd::Service> opened,
      bd::Service::Open(owned, std::make_shared<FacadeImporter>(shared.media_assets),
                        ProjectValidator(shared.workspace_repos.workspace)));
  // Ownership becomes shared because the release, the routes and the loop below each keep the
  // service.
  std::shared_ptr<bd::Service> service = std::move(opened);
  // Released with the HTTP module, after the workers' close has ended the import loop.
  Result<kernel::Lease> lease = module.Scope().AddEffect(
      kBrowserDownloadsResource, [service](const Context&) { return service->Close(); });
  // When the release could not be registered, no one else would close the service, so it is closed
  // here and an error from closing is joined to the first.
  if (!lease.ok()) return Join(lease.error(), service->Close());
  // Without the generation list no section can take an imported asset, so both target
  // hooks stay unset and a destination with a section is refused.
  if (std::shared_ptr<bd::CreationCandidateList> candidates = shared.creation_candidates) {
    // The attacher checks the target again itself: the section may have gone meanwhile.
    service->SetTargetHooks(
        TargetCheck(shared.workspace_state ? shared.workspace_state->Documents() : nullptr),
        [candidates](const Context& ctx, std::string_view project_id,
                     const bd::BrowserImportTarget& target,
                     const service::media::MediaAsset& asset) {
          return candidates->AppendCreationCandidate(ctx, project_id, target.document_id,
                                                     target.section_id, asset);
        });
  }
  // The loop runs on the context it is given, while the routes only hand work to the service and
  // read its state.
  return Feature{.routes =
                     [service](http::router::Handlers& handlers) {
                       handlers.feature_routes.push_back(
                           http::assets::Routes(http::assets::NewBrowserDownloads(service)));
                     },
                 .loop = [service](const Context& ctx) { service->Run(ctx); }};
}

}  // namespace pluvo::app::browserdownloadsmodule
