// ProjectAssets: the read side of a project's reference assets (library assets linked to
// the project as reference material). It lists them as records for the web client, finds
// one, resolves the file behind one (never a file outside the asset media directory or
// the project's directory, symbolic links resolved first) and turns one into a data URI.
// Changes always answer the library's read-only error.
//
//   ProjectAssets assets = ProjectAssets::NewProjectAssetsFromRepository(repo, dir, registry, {});
//   PLUVO_ASSIGN_OR_RETURN(FoundProjectAsset got, assets.Get(ctx, "demo", "ref-1"));
//   if (got.found) PLUVO_ASSIGN_OR_RETURN(std::string path, assets.ServeFilePath(got.record));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/media/project_asset_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::media {

// One reference asset as clients see it; the document answers carry the same record.
using ProjectAssetRecord = documentrecords::ProjectAssetRecord;

struct ProjectAssetsResponse {
  std::vector<ProjectAssetRecord> assets;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assets", &ProjectAssetsResponse::assets));
};

// Found false with no error when the project has no such reference.
struct FoundProjectAsset {
  ProjectAssetRecord record;
  bool found = false;
};

// The body of an asset update, which is always refused.
struct ProjectAssetUpdateRequest {
  std::optional<std::string> filename;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_id;
  std::optional<int64_t> sort_order;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("filename", &ProjectAssetUpdateRequest::filename),
                      json::Field("parentId", &ProjectAssetUpdateRequest::parent_id),
                      json::Field("folderId", &ProjectAssetUpdateRequest::folder_id),
                      json::Field("sortOrder", &ProjectAssetUpdateRequest::sort_order));
};

class ProjectAssets {
 public:
  // A blank media directory becomes the user data directory's "assets", created 0700.
  [[nodiscard]] static std::shared_ptr<ProjectAssets> NewProjectAssetsFromRepository(
      std::shared_ptr<const repository::media::ProjectAssetRepository> repo, std::string media_dir,
      std::shared_ptr<const repository::projects::WorkspaceRepository> registry, Error init_error);

  [[nodiscard]] Result<std::vector<ProjectAssetRecord>> List(const Context& ctx,
                                                             std::string_view project_id) const;
  [[nodiscard]] Result<FoundProjectAsset> Get(const Context& ctx, std::string_view project_id,
                                              std::string_view asset_id) const;
  // The record's file with links resolved, when it lies in the media directory or the
  // project's directory.
  [[nodiscard]] Result<std::string> ServeFilePath(const ProjectAssetRecord& record) const;
  // "data:<type>;base64,<bytes>"; files above the inline content limit are refused.
  [[nodiscard]] Result<std::string> DataURIValue(const ProjectAssetRecord& record) const;
  // Always the library's read-only error.
  [[nodiscard]] Result<FoundProjectAsset> Update(std::string_view project_id,
                                                 std::string_view asset_id,
                                                 const ProjectAssetUpdateRequest& request) const;
  [[nodiscard]] Result<bool> Delete(std::string_view project_id, std::string_view asset_id) const;

  const std::string& MediaDir() const { return media_dir_; }

 private:
  ProjectAssets() = default;
  ProjectAssetRecord FromRow(const Context& ctx,
                             const repository::media::ProjectReferenceAssetModel& row) const;
  std::string ProjectDir(const Context& ctx, std::string_view project_id) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const repository::media::ProjectAssetRepository> repo_;
  std::shared_ptr<const repository::projects::WorkspaceRepository> registry_;
  std::string media_dir_;
  Error init_error_;
};

}  // namespace pluvo::service::media
