// DatabaseProjection: the projection of the older file catalogs over the library tables of
// the workspace database, with every optional query the list views use.
//
//   auto projection = std::make_shared<DatabaseProjection>(
//       repository::assetcatalog::AssetCatalogRepository(workspace_db));
//   auto manager = std::make_shared<Manager>(location, projection);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/repository/assetcatalog/catalog_projection.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"

namespace pluvo::service::assetcatalog::legacy {

// Joins six unrelated interfaces in one object, so that one shared instance can serve as the
// required Projection and also offer the optional queries. Code that holds only a Projection
// pointer needs a dynamic_cast to reach one of the other bases, since none of them derives from
// another. A new optional query needs its interface in this list as well as an override below.
class DatabaseProjection : public Projection,
                           public DetailProjection,
                           public DirectoryProjection,
                           public FolderContentsProjection,
                           public FolderSearchProjection,
                           public OwnerLinkProjection {
 public:
  // Takes the repository by value and moves it into rows_, so the projection keeps its own
  // repository object and the caller need not keep one alive. Being explicit, it stops a
  // repository from turning silently into a projection.
  explicit DatabaseProjection(repository::assetcatalog::AssetCatalogRepository repo)
      : rows_(std::move(repo)) {}

  Error Project(const Context& ctx, const domain::CatalogScope& scope, int64_t revision,
                const std::vector<domain::CatalogChange>& changes) override;
  Result<domain::CatalogPage> Query(const Context& ctx, const domain::CatalogQuery& query) override;
  Result<domain::CatalogRecord> Record(const Context& ctx, const domain::CatalogScope& scope,
                                       std::string_view id) override;
  Result<std::vector<domain::CatalogLink>> UnresolvedLinks(
      const Context& ctx, const domain::CatalogScope& scope) override;

  // From here on the overrides belong to the optional interfaces; the four above implement
  // Projection. The override keyword turns a signature that drifts from its interface into a
  // compile error.
  Result<std::vector<std::string>> CatalogFolderParents(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      const std::vector<std::string>& parent_paths,
      const std::vector<std::string>& hidden) override;
  Result<std::vector<domain::CatalogFolder>> CatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view parent_path, std::string_view after_id, int limit) override;
  Result<domain::CatalogFolder> DirectoryAncestor(const Context& ctx,
                                                  const domain::CatalogScope& scope,
                                                  const domain::CatalogLocation& location) override;
  Result<std::vector<domain::CatalogFolder>> DirectoryFolders(
      const Context& ctx, const domain::CatalogDirectoryFolders& request) override;
  Result<bool> CatalogFolderHasContents(const Context& ctx, const domain::CatalogScope& scope,
                                        const domain::CatalogFolder& folder) override;
  Result<std::vector<domain::CatalogFolder>> SearchCatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view text, std::string_view after_id, int limit) override;
  Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context& ctx,
                                                      const domain::CatalogScope& scope,
                                                      std::string_view owner_kind,
                                                      std::string_view owner_id) override;

 private:
  // The only state of the class. Being const, it limits the overrides to const methods of the row
  // projection, and it also rules out assigning one DatabaseProjection to another.
  const repository::assetcatalog::CatalogProjection rows_;
};

}  // namespace pluvo::service::assetcatalog::legacy
