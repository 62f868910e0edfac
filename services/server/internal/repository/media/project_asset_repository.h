// ProjectAssetRepository: the reference assets of projects (`project_reference_assets`),
// each read with the library asset it points to. The document service reads them to keep
// the reference files of an older project out of its Markdown document list; the project
// asset service shows and serves them.
//
//   media::ProjectAssetRepository assets(db);
//   PLUVO_ASSIGN_OR_RETURN(auto refs, assets.ListProjectAssets(ctx, project_id));
//   for (const auto& ref : refs) use(ref.asset.rel_path);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/value.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::repository::media {

// One `project_reference_assets` row with its library asset.
struct ProjectReferenceAssetModel {
  std::string id;
  std::string project_id;
  std::string asset_id;
  std::string identity_key;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  int64_t sort_order = 0;
  Time created_at;
  Time updated_at;
  assetcatalog::AssetModel asset;
};

// The identity of a file within its project: backslashes as "/", trimmed, cleaned as a
// slash path without a leading "./", lower case; "" for "." and blanks.
[[nodiscard]] std::string NormalizeProjectAssetIdentityKey(std::string_view text);

struct RegisteredProjectAsset {
  bool created = false;
  ProjectReferenceAssetModel row;
};

class ProjectAssetRepository {
 public:
  explicit ProjectAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The project's reference assets whose library asset is neither archived nor trashed,
  // by sort order, then the newest change first ("listing project assets: %w").
  [[nodiscard]] Result<std::vector<ProjectReferenceAssetModel>> ListProjectAssets(
      const Context& ctx, std::string_view project_id) const;
  // The project's reference with the id, whatever its asset's state. A missing one is
  // sqldb::ErrRecordNotFound() unwrapped ("getting project asset: %w" otherwise).
  [[nodiscard]] Result<ProjectReferenceAssetModel> GetProjectAsset(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view id) const;

  // The writes of the store; nothing in the server calls them yet.
  //
  // Inserts the row and its asset, or merges them into the row of the same identity (the
  // row's identity_key, else the asset's rel_path), retrying lost races and retryable
  // transaction failures ("registering project asset: %w").
  [[nodiscard]] Result<RegisteredProjectAsset> RegisterProjectAsset(
      const Context& ctx, ProjectReferenceAssetModel row) const;
  // Inserts the asset (when it has an id) and the row in one transaction.
  [[nodiscard]] Error CreateProjectAsset(const Context& ctx, ProjectReferenceAssetModel row) const;
  // Applies a change set of column names to the row and its asset: "url", "kind",
  // "filename", "mime_type", "size_bytes", "updated_at", "rel_path" and "path" (as
  // rel_path, which also sets the identity) change the asset; "identity_key",
  // "parent_id", "folder_id" and "sort_order" the row. Other names are refused. False
  // without error for a missing row; true for an empty change set.
  [[nodiscard]] Result<bool> UpdateProjectAsset(const Context& ctx, std::string_view project_id,
                                                std::string_view id,
                                                std::map<std::string, sqldb::Value> changes) const;
  // Deletes the project's rows with the ids (blank ones dropped); the assets stay.
  [[nodiscard]] Result<int64_t> DeleteProjectAssets(const Context& ctx, std::string_view project_id,
                                                    const std::vector<std::string>& ids) const;

 private:
  // On the handle given (the pool or a transaction); not-found unwrapped and unlabelled.
  Result<ProjectReferenceAssetModel> GetOn(const Context& ctx, sqldb::Handle& db,
                                           std::string_view project_id, std::string_view id) const;
  // The row of the trimmed project with the normalised identity ("getting project asset by
  // identity: %w"; not-found unwrapped).
  Result<ProjectReferenceAssetModel> GetProjectAssetByIdentity(const Context& ctx,
                                                               sqldb::Handle& db,
                                                               std::string_view project_id,
                                                               std::string_view identity) const;
  // The incoming row's facts laid over the existing row and its asset.
  Error Merge(const Context& ctx, sqldb::Handle& tx, const ProjectReferenceAssetModel& existing,
              const ProjectReferenceAssetModel& incoming) const;

  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::media
