/*
 * Turns a selection, either an asset id or a task id with a slot index, into a catalog record. A
 * task slot is first resolved to an asset id, the media facade then ensures a local asset for the
 * project, and the library reads the record under the id the facade returned. When the context
 * carries an account, both the task lookup and the media call go through that account's view.
 */
#include "services/server/internal/app/assets/artifact_localizer.h"

#include <string>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::app::assets {

Result<domain::CatalogRecord> LibraryArtifactLocalizer::LocalizeArtifact(
    const Context& ctx, std::string_view project_id,
    const service::documents::ArtifactSelection& selection) const {
  if (!media_ || !library_) return Error("asset library is not configured");
  // In the web target the request's account sees only its own tasks and assets.
  const std::string account = domain::AccountID(ctx);
  std::string asset_id = selection.asset_id;
  // An explicit asset id wins: the task and slot are then not looked at, so the task store may be
  // null.
  if (asset_id.empty() && !selection.task_id.empty()) {
    if (!tasks_) return Error("generation task store is not configured");
    PLUVO_ASSIGN_OR_RETURN(auto found, account.empty()
                                           ? tasks_->Get(selection.task_id)
                                           : tasks_->ForAccount(account).Get(selection.task_id));
    const auto& [task, exists] = found;
    // Only a slot the task really produced names an asset; the count bounds the index.
    if (!exists || task.project_id != project_id || selection.slot_index < 0 ||
        selection.slot_index >= static_cast<int64_t>(task.assets.size())) {
      return domain::ErrCatalogRecordNotFound;
    }
    asset_id = task.assets[static_cast<size_t>(selection.slot_index)].asset_id;
  }
  PLUVO_ASSIGN_OR_RETURN(
      service::media::MediaAsset local,
      account.empty()
          ? media_->EnsureProjectLocalAsset(ctx, project_id, asset_id, {})
          : media_->ForAccount(account).EnsureProjectLocalAsset(ctx, project_id, asset_id, {}));
  return library_->Read(ctx, project_id, local.id);
}

}  // namespace pluvo::app::assets
