// The system's own stores behind the generation list service: the list repository of the
// workspace database, the media-asset facade and the project registry, each account view
// made from the facade's or registry's own.
//
//   auto lists = std::make_shared<RepositoryListAssetStore>(repos.generation_list_assets);
//   auto media = std::make_shared<MediaAssetsListStore>(media_assets);
//   auto projects = std::make_shared<WorkspaceProjectListStore>(workspace_repo);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/generation/lists/list_asset_stores.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::lists {

// The store keeps no list state of its own: every call goes to the shared repository, so several
// stores over one repository see the same rows. The methods are non-const, hence a caller needs a
// non-const store even though the repository itself is held as const.
class RepositoryListAssetStore : public GenerationListAssetStore {
 public:
  explicit RepositoryListAssetStore(
      std::shared_ptr<const repository::generationstore::GenerationListAssetRepository> repo)
      : repo_(std::move(repo)) {}

  Result<std::vector<std::string>> AddBatch(const Context& ctx,
                                            const GenerationListAssetScope& scope,
                                            std::string_view document_id,
                                            std::string_view section_id,
                                            const std::vector<std::string>& asset_ids) override;
  Result<bool> Delete(const Context& ctx, const GenerationListAssetScope& scope,
                      std::string_view asset_id) override;
  Result<std::vector<GenerationListAssetModel>> List(
      const Context& ctx, const GenerationListAssetScope& scope) override;

 private:
  // Dereferenced by every method without a check, so the constructor must be given a non-null
  // repository. Shared ownership keeps it alive as long as this store.
  std::shared_ptr<const repository::generationstore::GenerationListAssetRepository> repo_;
};

// One object serves both media roles of the list service, looking an asset up and ensuring a
// project-local one, so both go through the same facade value and the same account view.
class MediaAssetsListStore : public GenerationListMediaAssetStore,
                             public GenerationListProjectLocalMediaStore {
 public:
  explicit MediaAssetsListStore(media::MediaAssets media) : media_(std::move(media)) {}

  Result<media::FoundMediaAsset> Get(std::string_view asset_id) const override;
  // Call this before Get when the lookup is to be made as a particular account; Get itself takes
  // no account or context.
  std::shared_ptr<const GenerationListMediaAssetStore> ForAccount(
      std::string_view account_id) const override;
  Result<media::MediaAsset> EnsureProjectLocalAsset(
      const Context& ctx, std::string_view project_id, std::string_view asset_id,
      const media::ProjectCopyRequest& request) const override;

 private:
  // Held by value, and reached only from const methods, so every facade method used here has to be
  // const.
  media::MediaAssets media_;
};

// Answers project checks from the registry view it was built with; the account is fixed by that
// view and is not a parameter of ProjectExists.
class WorkspaceProjectListStore : public GenerationListProjectStore {
 public:
  explicit WorkspaceProjectListStore(repository::projects::WorkspaceRepository projects)
      : projects_(std::move(projects)) {}

  Result<bool> ProjectExists(const Context& ctx, std::string_view project_id) const override;
  // Returns a separate store, so switching accounts does not disturb other holders of this one.
  std::shared_ptr<const GenerationListProjectStore> ForAccount(
      std::string_view account_id) const override;

 private:
  repository::projects::WorkspaceRepository projects_;
};

}  // namespace pluvo::service::generation::lists
