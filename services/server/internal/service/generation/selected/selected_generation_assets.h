// SelectedGenerationAssets: the generation service's entry to the assets a project chose
// for its document resources. It lists them with filters, selects or deselects through one
// update and deletes by id; the rows, the resolution of a selection's source and the catalog
// links behind it belong to the task store. Under an account (the hosted web target) the
// stricter web rules apply: a selection names a task slot or a media asset of the project,
// its target must be a current document resource of a fitting kind, and records are shown
// with asset-catalog routes.
//
//   SelectedGenerationAssets selections(store, media, documents, write_guard);
//   PLUVO_ASSIGN_OR_RETURN(auto answer,
//                          selections.UpdateSelectedGenerationAsset(ctx, "p1", request));
//   PLUVO_ASSIGN_OR_RETURN(bool deleted,
//                          selections.DeleteSelectedGenerationAssetContext(ctx, "p1", id));
//
// A value is cheap to copy; copies and account views share the collaborators, which guard
// their own state, so any number of calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/service/generation/selected/selection_query.h"
#include "services/server/internal/service/generation/selected/selection_sources.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::selected {

namespace gen = domain::generationrecords;

// The task store sentinel a concurrent change of a selection's source is reported with.
const Error& ErrSelectionChangedDuringPreparation();

class SelectedGenerationAssets {
 public:
  // The write rule for projects: an error refuses writes to the project (an empty id passes).
  // The context carries the account of the view that asks.
  using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;

  // media, documents and write_guard may be absent: without media nothing is filled from
  // the library, without documents the web target check is unavailable, without a guard
  // every project is writable.
  SelectedGenerationAssets(tasks::Service store, std::shared_ptr<SelectionMediaAssets> media,
                           std::shared_ptr<DocumentResourceSource> documents,
                           ProjectWriteGuard write_guard);

  // A view bound to the account: the task store, media and documents are its views.
  [[nodiscard]] SelectedGenerationAssets ForAccount(std::string_view account_id) const;
  // The account view of the context's account; this value when the context carries none.
  [[nodiscard]] SelectedGenerationAssets ForContext(const Context& ctx) const;
  const std::string& account_id() const { return account_id_; }

  // The project's selections that pass the filter, oldest first; an empty project id lists
  // nothing. Under an account the records carry catalog routes.
  [[nodiscard]] Result<gen::SelectedGenerationAssetsResponse> ListSelectedGenerationAssets(
      std::string_view project_id, const SelectedGenerationAssetQuery& query) const;

  // Selects (selected absent or true) or deselects (false) the asset of a resource.
  [[nodiscard]] Result<gen::UpdateSelectedGenerationAssetResponse> UpdateSelectedGenerationAsset(
      const Context& ctx, std::string_view project_id,
      gen::UpdateSelectedGenerationAssetRequest request) const;

  // Deletes the selection with the id; an id the project does not have deletes nothing.
  [[nodiscard]] Result<bool> DeleteSelectedGenerationAssetContext(
      const Context& ctx, std::string_view project_id, std::string_view selected_asset_id) const;
  // The same with a background context, so never under an account.
  [[nodiscard]] Result<bool> DeleteSelectedGenerationAsset(
      std::string_view project_id, std::string_view selected_asset_id) const;

 private:
  // The web rules under an account.
  Error PrepareWebAssetSelection(const Context& ctx, std::string_view project_id,
                                 gen::UpdateSelectedGenerationAssetRequest* request) const;
  Result<gen::UpdateSelectedGenerationAssetResponse> DeleteWebAssetSelection(
      std::string_view project_id, const gen::UpdateSelectedGenerationAssetRequest& request) const;
  Error ValidateWebResourceTarget(const Context& ctx, std::string_view project_id,
                                  const gen::UpdateSelectedGenerationAssetRequest& request) const;

  // The write rule; a refusal is a denied error around the guard's error.
  Error RequireProjectWrite(std::string_view project_id) const;
  Result<std::vector<gen::SelectedGenerationAssetRecord>> ListProjectSelections(
      std::string_view project_id) const;

  std::string account_id_;
  tasks::Service store_;
  std::shared_ptr<SelectionMediaAssets> media_;
  std::shared_ptr<DocumentResourceSource> documents_;
  ProjectWriteGuard write_guard_;
};

}  // namespace pluvo::service::generation::selected
