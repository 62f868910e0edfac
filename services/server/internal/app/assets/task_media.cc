/*
 * Adapts the media facade to the interface through which the generation task store reaches media.
 * Each call goes to the wrapped facade with its arguments unchanged; the two that yield an asset
 * pass the result through TaskMediaAsset, while a failure returns early and converts nothing. The
 * only state is the facade, held by value, so narrowing to an account builds a second adapter and
 * leaves the first as it was.
 */
#include "services/server/internal/app/assets/task_media.h"

#include <utility>

namespace pluvo::app::assets {
namespace {

namespace gtasks = service::generation::tasks;

// Taken by value so that a caller done with its asset can move it in and the strings change hands
// without a copy. A field added to the task type keeps its default until it is named here.
gtasks::MediaAsset TaskMediaAsset(service::media::MediaAsset asset) {
  return gtasks::MediaAsset{
      .id = std::move(asset.id),
      .filename = std::move(asset.filename),
      .mime_type = std::move(asset.mime_type),
      .url = std::move(asset.url),
      .source_url = std::move(asset.source_url),
      .relative_path = std::move(asset.relative_path),
      .download_path = std::move(asset.download_path),
      .poster_url = std::move(asset.poster_url),
      .width = asset.width,
      .height = asset.height,
  };
}

}  // namespace

std::shared_ptr<gtasks::Media> TaskMedia::ForAccount(std::string_view account_id) const {
  return std::make_shared<TaskMedia>(media_.ForAccount(account_id));
}

Result<gtasks::MediaAsset> TaskMedia::EnsureProjectLocalAsset(
    const Context& ctx, std::string_view project_id, std::string_view asset_id,
    const gtasks::ProjectAssetCopyRequest& request) {
  PLUVO_ASSIGN_OR_RETURN(service::media::MediaAsset asset,
                         media_.EnsureProjectLocalAsset(ctx, project_id, asset_id, request));
  return TaskMediaAsset(std::move(asset));
}

Result<gtasks::MediaAsset> TaskMedia::ImportReferenceURL(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view url,
                                                         std::string_view operation_id) {
  PLUVO_ASSIGN_OR_RETURN(service::media::MediaAsset asset,
                         media_.ImportReferenceURL(ctx, project_id, url, operation_id));
  return TaskMediaAsset(std::move(asset));
}

Result<std::string> TaskMedia::ProjectReferencePhysicalID(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view reference_id) {
  return media_.ProjectReferencePhysicalID(ctx, project_id, reference_id);
}

}  // namespace pluvo::app::assets
