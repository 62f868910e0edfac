/*
 * Builds the document handlers from the workspace state: workspace, sections and folders,
 * exchange, history, approvals and selections. They share one document store, and several share
 * the same error tests and project asset adapter, so that they tell missing records and version
 * conflicts apart in the same way. Approvals and selections are added if the state has them.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/documents/agent_selections.h"
#include "services/server/internal/http/documents/document_exchange_handlers.h"
#include "services/server/internal/http/documents/document_history_handlers.h"
#include "services/server/internal/http/documents/document_operations.h"
#include "services/server/internal/http/documents/document_tool_approvals.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/media/project_assets.h"

namespace pluvo::app {

namespace {

// The project reference assets as the documents and state answers carry them.
class DocumentAnswerProjectAssets final : public http::documents::WorkspaceProjectAssetStore {
 public:
  // The pointer must not be null, since List uses it unchecked; DocumentRouteArea creates the
  // adapter only when it has assets.
  explicit DocumentAnswerProjectAssets(std::shared_ptr<const service::media::ProjectAssets> assets)
      : assets_(std::move(assets)) {}

  Result<std::vector<service::documentrecords::ProjectAssetRecord>> List(
      const Context& ctx, std::string_view project_id) const override {
    return assets_->List(ctx, project_id);
  }

 private:
  std::shared_ptr<const service::media::ProjectAssets> assets_;
};

}  // namespace

// In web mode the workspace, section and folder handlers are replaced by variants that leave out
// server paths.
http::router::AreaBuilder DocumentRouteArea(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const service::media::ProjectAssets> project_assets, bool web_mode) {
  return [state = std::move(state), project_assets = std::move(project_assets),
          web_mode](http::router::Handlers& handlers) {
    // Set before the check below, because these handlers need no state and are present even
    // without a document store.
    handlers.document_operations = http::documents::NewDocumentOperations();
    if (!state || !state->Documents()) return;
    std::shared_ptr<http::documents::WorkspaceProjectAssetStore> assets;
    // Without project assets the adapter stays a null pointer, and the constructors below receive
    // that null.
    if (project_assets) assets = std::make_shared<DocumentAnswerProjectAssets>(project_assets);
    // The handlers get these tests as functions, so they can classify store errors without
    // depending on the repository themselves.
    const http::documents::ErrorTests tests{
        .is_not_found = repository::IsRecordNotFound,
        .is_version_conflict = service::documentrecords::IsWorkspaceVersionConflict};
    const http::documents::Workspace workspace =
        http::documents::NewWorkspace(state->Documents(), tests, assets);
    handlers.workspace = web_mode ? workspace.WithoutServerPaths() : workspace;
    const http::documents::SectionsAndFolders sections_and_folders =
        http::documents::NewSectionsAndFolders(state->Documents(), repository::IsRecordNotFound,
                                               assets);
    handlers.sections_and_folders =
        web_mode ? sections_and_folders.WithoutServerPaths() : sections_and_folders;
    handlers.document_exchange =
        http::documents::NewDocumentExchange(state->Documents(), tests, assets);
    handlers.document_history =
        http::documents::NewDocumentHistory(state->Documents(), tests, assets);
    if (state->Approvals()) {
      handlers.document_tool_approvals = http::documents::NewDocumentToolApprovals(
          state->Approvals(), repository::IsRecordNotFound);
    }
    // The selections service is captured a second time for the account lookup, so a request with
    // an account resolves its own store when it is served, not when the routes are built.
    if (std::shared_ptr<service::selections::Service> selections = state->Selections()) {
      handlers.agent_selections =
          http::documents::NewAgentSelections(selections, repository::IsRecordNotFound)
              .WithAccountStore([selections](std::string_view account) {
                return selections->ForAccount(account);
              });
    }
  };
}

}  // namespace pluvo::app
