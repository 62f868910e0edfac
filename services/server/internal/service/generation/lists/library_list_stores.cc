/*
 * Forwards the list service's storage calls to the repository, media facade or project registry
 * that each store holds, and hands the result back unchanged, errors included. No checks, trimming
 * or caching happen here, so such rules belong in the caller or the wrapped object. The ForAccount
 * methods are the exception: they wrap an account's view in a new store and leave the current one
 * as it was.
 */
#include "services/server/internal/service/generation/lists/library_list_stores.h"

namespace pluvo::service::generation::lists {

Result<std::vector<std::string>> RepositoryListAssetStore::AddBatch(
    const Context& ctx, const GenerationListAssetScope& scope, std::string_view document_id,
    std::string_view section_id, const std::vector<std::string>& asset_ids) {
  return repo_->AddBatch(ctx, scope, document_id, section_id, asset_ids);
}

Result<bool> RepositoryListAssetStore::Delete(const Context& ctx,
                                              const GenerationListAssetScope& scope,
                                              std::string_view asset_id) {
  return repo_->Delete(ctx, scope, asset_id);
}

Result<std::vector<GenerationListAssetModel>> RepositoryListAssetStore::List(
    const Context& ctx, const GenerationListAssetScope& scope) {
  return repo_->List(ctx, scope);
}

Result<media::FoundMediaAsset> MediaAssetsListStore::Get(std::string_view asset_id) const {
  return media_.Get(asset_id);
}

// The new store keeps no pointer to this one. It is returned as GenerationListMediaAssetStore, so
// a caller that needs the project-local interface has to cast to it.
std::shared_ptr<const GenerationListMediaAssetStore> MediaAssetsListStore::ForAccount(
    std::string_view account_id) const {
  return std::make_shared<MediaAssetsListStore>(media_.ForAccount(account_id));
}

Result<media::MediaAsset> MediaAssetsListStore::EnsureProjectLocalAsset(
    const Context& ctx, std::string_view project_id, std::string_view asset_id,
    const media::ProjectCopyRequest& request) const {
  return media_.EnsureProjectLocalAsset(ctx, project_id, asset_id, request);
}

Result<bool> WorkspaceProjectListStore::ProjectExists(const Context& ctx,
                                                      std::string_view project_id) const {
  return projects_.ProjectExists(ctx, project_id);
}

// ProjectExists on the returned store asks the account's registry view, not the one held here.
std::shared_ptr<const GenerationListProjectStore> WorkspaceProjectListStore::ForAccount(
    std::string_view account_id) const {
  return std::make_shared<WorkspaceProjectListStore>(projects_.ForAccount(account_id));
}

}  // namespace pluvo::service::generation::lists
