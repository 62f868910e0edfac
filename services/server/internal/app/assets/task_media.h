// The media facade as the generation task store's catalog media: the operations the task
// store uses to make a task's references and results assets of its project.
//
//   tasks->SetCatalogServices(tasks::NoCatalogResolver(), std::make_shared<TaskMedia>(media));
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/service/generation/tasks/catalog_services.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::app::assets {

class TaskMedia final : public service::generation::tasks::Media {
 public:
  explicit TaskMedia(service::media::MediaAssets media) : media_(std::move(media)) {}

  std::shared_ptr<service::generation::tasks::Media> ForAccount(
      std::string_view account_id) const override;
  Result<service::generation::tasks::MediaAsset> EnsureProjectLocalAsset(
      const Context& ctx, std::string_view project_id, std::string_view asset_id,
      const service::generation::tasks::ProjectAssetCopyRequest& request) override;
  Result<service::generation::tasks::MediaAsset> ImportReferenceURL(
      const Context& ctx, std::string_view project_id, std::string_view url,
      std::string_view operation_id) override;
  Result<std::string> ProjectReferencePhysicalID(const Context& ctx, std::string_view project_id,
                                                 std::string_view reference_id) override;

 private:
  service::media::MediaAssets media_;
};

}  // namespace pluvo::app::assets
