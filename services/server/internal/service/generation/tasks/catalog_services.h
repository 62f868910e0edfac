// What the task store needs of the asset library: the per-project catalog a project may
// have, the test for projects whose assets live in the database library, and the media
// facade the catalog journal copies assets through. This system installs a resolver that
// yields no catalog, so every task is written directly.
//
//   store.SetCatalogServices(NoCatalogResolver(), media);
//   store.SetDatabaseProjectResolver(DatabaseProjectResolver(workspace_repo));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::service::generation::tasks {

// A reference known only by its URL where the catalog needs an asset of the project.
const Error& ErrAssetRequiresLocalMaterialization();

// A project's own asset catalog.
class CatalogService {
 public:
  virtual ~CatalogService() = default;
  // The scope of every link built for this catalog.
  virtual domain::CatalogScope Scope() const = 0;
  virtual Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context& ctx,
                                                              std::string_view link_kind,
                                                              std::string_view owner_id) = 0;
  virtual Result<domain::CatalogRecord> Read(const Context& ctx, std::string_view asset_id) = 0;
  virtual Result<std::string> ContentPath(const Context& ctx, std::string_view asset_id) = 0;
  virtual Error WriteLinks(const Context& ctx, std::string_view operation_id,
                           const std::vector<domain::CatalogLink>& links) = 0;
  virtual Error ReplaceLinks(const Context& ctx, std::string_view operation_id,
                             std::string_view link_kind, std::string_view owner_id,
                             const std::vector<domain::CatalogLink>& links) = 0;
};

// The project's catalog, or null when it has none.
using ScopeResolver = std::function<Result<std::shared_ptr<CatalogService>>(
    const Context& ctx, std::string_view project_id)>;
// True for a project whose assets live in the database library.
using DatabaseProjectPredicate = std::function<bool(const Context& ctx, std::string_view)>;

// No catalog for any project; only the context's own error.
[[nodiscard]] ScopeResolver NoCatalogResolver();
// True when the project exists and its storage mode is the database document mode; false
// for a blank id, a missing project or any read error.
[[nodiscard]] DatabaseProjectPredicate DatabaseProjectResolver(
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace);

// A library asset as the task store sees it.
struct MediaAsset {
  std::string id;
  std::string filename;
  std::string mime_type;
  std::string url;
  std::string source_url;
  std::string relative_path;
  std::string download_path;
  std::string poster_url;
  int64_t width = 0;
  int64_t height = 0;
};

using domain::ProjectAssetCopyRequest;

// The media facade operations the catalog journal uses.
class Media {
 public:
  virtual ~Media() = default;
  // A copy whose reads and writes see only that account's rows.
  virtual std::shared_ptr<Media> ForAccount(std::string_view account_id) const = 0;
  virtual Result<MediaAsset> EnsureProjectLocalAsset(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view asset_id,
                                                     const ProjectAssetCopyRequest& request) = 0;
  virtual Result<MediaAsset> ImportReferenceURL(const Context& ctx, std::string_view project_id,
                                                std::string_view url,
                                                std::string_view operation_id) = 0;
  virtual Result<std::string> ProjectReferencePhysicalID(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view reference_id) = 0;
};

}  // namespace pluvo::service::generation::tasks
