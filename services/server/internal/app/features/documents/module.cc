/*
 * Builds the document area's routes and its background loop from services the app already holds.
 * Start passes the workspace state, the project assets and the web_mode flag to Routes, which only
 * packs them into a callback; handlers.feature_routes is filled when the router calls it. The
 * first route group needs no service, the others need the state's document service, and the
 * approvals and selections groups also need their own. One DocumentAnswerProjectAssets adapter is
 * shared by the groups whose answers carry assets.
 */
#include "services/server/internal/app/features/documents/module.h"

#include <utility>

#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/http/documents/agent_selections.h"
#include "services/server/internal/http/documents/document_exchange_handlers.h"
#include "services/server/internal/http/documents/document_history_handlers.h"
#include "services/server/internal/http/documents/document_operations.h"
#include "services/server/internal/http/documents/document_tool_approvals.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/media/project_assets.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::documentsmodule {

namespace {

// The project reference assets as the documents and state answers carry them.
class DocumentAnswerProjectAssets final : public http::documents::WorkspaceProjectAssetStore {
 public:
  explicit DocumentAnswerProjectAssets(std::shared_ptr<const service::media::ProjectAssets> assets)
      : assets_(std::move(assets)) {}

  // Passes the Result through untouched, so a failed listing reaches the caller as an error and
  // not as an empty list.
  Result<std::vector<service::documentrecords::ProjectAssetRecord>> List(
      const Context& ctx, std::string_view project_id) const override {
    return assets_->List(ctx, project_id);
  }

 private:
  // Shared ownership keeps the asset service alive for as long as a route group holds this
  // adapter.
  std::shared_ptr<const service::media::ProjectAssets> assets_;
};

}  // namespace

// Both pointers may be null here; the tests are made inside the callback, when the routes are
// added.
http::router::AreaBuilder Routes(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const service::media::ProjectAssets> project_assets, bool web_mode) {
  return [state = std::move(state), project_assets = std::move(project_assets),
          web_mode](http::router::Handlers& handlers) {
    namespace hd = http::documents;
    // A reference, so that push_back lands in the router's own list and not in a copy.
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    // Added before the null test below, so this group exists even without a workspace state.
    routes.push_back(hd::Routes(hd::NewDocumentOperations()));
    // The order matters: state is tested before Documents() is called on it. Either one missing
    // leaves just the group above.
    if (!state || !state->Documents()) return;
    std::shared_ptr<hd::WorkspaceProjectAssetStore> assets;
    // Without project assets the adapter pointer stays null, and that null is what the handlers
    // below receive. An adapter around a null service would crash in List.
    if (project_assets) assets = std::make_shared<DocumentAnswerProjectAssets>(project_assets);
    // The handlers get these as functions to tell a missing record and a lost version race from
    // other failures.
    const hd::ErrorTests tests{
        .is_not_found = repository::IsRecordNotFound,
        .is_version_conflict = service::documentrecords::IsWorkspaceVersionConflict};
    const hd::Workspace workspace = hd::NewWorkspace(state->Documents(), tests, assets);
    // Only the workspace and the sections and folders groups have a web_mode form here; exchange
    // and history are added the same way in both modes.
    routes.push_back(hd::Routes(web_mode ? workspace.WithoutServerPaths() : workspace));
    const hd::SectionsAndFolders sections_and_folders =
        hd::NewSectionsAndFolders(state->Documents(), repository::IsRecordNotFound, assets);
    routes.push_back(
        hd::Routes(web_mode ? sections_and_folders.WithoutServerPaths() : sections_and_folders));
    routes.push_back(hd::Routes(hd::NewDocumentExchange(state->Documents(), tests, assets)));
    routes.push_back(hd::Routes(hd::NewDocumentHistory(state->Documents(), tests, assets)));
    // Approvals and selections are tested one by one, so the lack of either removes its own routes
    // and leaves the rest.
    if (state->Approvals()) {
      routes.push_back(hd::Routes(
          hd::NewDocumentToolApprovals(state->Approvals(), repository::IsRecordNotFound)));
    }
    if (std::shared_ptr<service::selections::Service> selections = state->Selections()) {
      // The account closure holds its own shared_ptr, so the selection service outlives this
      // callback for as long as the handler keeps the closure.
      routes.push_back(hd::Routes(hd::NewAgentSelections(selections, repository::IsRecordNotFound)
                                      .WithAccountStore([selections](std::string_view account) {
                                        return selections->ForAccount(account);
                                      })));
    }
  };
}

// Gives a usable feature whatever is absent: no generation means null project assets, and no
// document service means no loop.
Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  Feature feature{.routes = Routes(shared.workspace_state,
                                   shared.generation ? shared.generation->ProjectAssets : nullptr,
                                   shared.config.web_mode)};
  // Lets go of the decoded documents nothing used for a while.
  if (shared.workspace_state && shared.workspace_state->Documents()) {
    // Captures only the document service, as a pointer to const, so the loop does not hold on to
    // the whole workspace state.
    feature.loop = [documents = std::shared_ptr<const service::documents::Service>(
                        shared.workspace_state->Documents())](const Context& ctx) {
      documents->ReleaseUnusedDecoded(ctx);
    };
  }
  return feature;
}

}  // namespace pluvo::app::documentsmodule
