// GenerationListAssetService: the per-section pick lists of media. For one project, one list
// scope (a scope id the caller derives, such as that of a document section) and one kind
// ("image" or "video"), a list holds the library assets collected as candidates, each with
// the document and section it was added from; entries are answered with the asset's
// presentation fields. For a project whose assets live in the asset catalog the list is
// written as catalog links of kind "generation-list".
//
//   GenerationListAssetService lists(rows, media, projects, init_error);
//   lists.SetCatalogResolver(tasks::NoCatalogResolver());
//   PLUVO_ASSIGN_OR_RETURN(auto added, lists.AddGenerationListAssets(ctx, "p1", request));
//
// Every operation works on the account view of the context's account when it carries one
// (the web target): another account's project is not found and another account's asset
// is not seen. Failures carry a generation error kind (invalid_input, not_found, conflict,
// internal).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/service/generation/lists/list_asset_stores.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::service::generation::lists {

// At most this many asset ids in one add, counted before trimming and removing repeats.
inline constexpr size_t kMaxGenerationListAddAssetIDs = 100;

// Names one list of a project; not part of any body.
struct GenerationListAssetQuery {
  std::string scope_id;
  std::string kind;
};

class GenerationListAssetService {
 public:
  // Any store may be missing, and init_error kept: every operation then fails with kind
  // internal. There is no catalog resolver until one is set.
  GenerationListAssetService(std::shared_ptr<GenerationListAssetStore> lists,
                             std::shared_ptr<const GenerationListMediaAssetStore> media,
                             std::shared_ptr<const GenerationListProjectStore> projects,
                             Error init_error);

  // Set before requests arrive; the resolver answers a project's catalog or none.
  void SetCatalogResolver(tasks::ScopeResolver resolver) { catalog_ = std::move(resolver); }

  // A copy whose media and project stores see only the account's assets and projects.
  [[nodiscard]] GenerationListAssetService ForAccount(std::string_view account_id) const;

  [[nodiscard]] Result<domain::generationrecords::GenerationListAssetsResponse>
  ListGenerationListAssets(const Context& ctx, std::string_view project_id,
                           const GenerationListAssetQuery& query) const;
  // Answers the given assets in the order of their ids, and which of them were new.
  [[nodiscard]] Result<domain::generationrecords::AddGenerationListAssetsResponse>
  AddGenerationListAssets(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::AddGenerationListAssetsRequest& request) const;
  // Deleting an asset that is not listed answers deleted false.
  [[nodiscard]] Result<domain::generationrecords::DeleteGenerationListAssetResponse>
  DeleteGenerationListAsset(const Context& ctx, std::string_view project_id,
                            const GenerationListAssetQuery& query, std::string_view asset_id) const;

 private:
  struct Added {
    std::vector<std::string> ids;  // the ids the answer lists, in order
    std::vector<std::string> added_ids;
  };

  // The account view of the context's account, or this service.
  GenerationListAssetService ForContext(const Context& ctx) const;
  // The common checks; the normalised scope.
  Result<GenerationListAssetScope> CheckScope(const Context& ctx, std::string_view project_id,
                                              std::string_view scope_id,
                                              std::string_view kind) const;
  Result<std::vector<domain::generationrecords::GenerationListAssetRecord>> Records(
      const Context& ctx, const GenerationListAssetScope& scope,
      const std::vector<GenerationListAssetModel>& rows) const;
  Result<media::FoundMediaAsset> AddableAsset(const GenerationListAssetScope& scope,
                                              const std::string& id) const;
  Result<std::shared_ptr<tasks::CatalogService>> Catalog(const Context& ctx,
                                                         std::string_view project_id) const;
  Result<Added> AddThroughCatalog(
      const Context& ctx, tasks::CatalogService& catalog, const GenerationListAssetScope& scope,
      const domain::generationrecords::AddGenerationListAssetsRequest& request,
      const std::vector<std::string>& ids, std::map<std::string, media::MediaAsset>* assets) const;
  Result<bool> DeleteThroughCatalog(const Context& ctx, tasks::CatalogService& catalog,
                                    const GenerationListAssetScope& scope,
                                    const std::string& asset_id) const;

  std::shared_ptr<GenerationListAssetStore> lists_;
  std::shared_ptr<const GenerationListMediaAssetStore> media_;
  std::shared_ptr<const GenerationListProjectStore> projects_;
  Error init_error_;
  tasks::ScopeResolver catalog_;
};

// True when the asset has no project or the project given (both cleaned).
[[nodiscard]] bool MediaAssetVisibleToProject(std::string_view project_id,
                                              const media::MediaAsset& asset);
// Trimmed, blanks dropped, the first of repeats kept, in order.
[[nodiscard]] std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& texts);

}  // namespace pluvo::service::generation::lists
