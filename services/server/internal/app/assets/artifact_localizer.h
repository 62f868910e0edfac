// The document service's artifact localizer: a generated result a section takes (a task's
// slot, or an asset by id) becomes an asset the project may use, answered as its library
// record.
//
//   docs->SetCatalogBindings(resolver, std::make_shared<LibraryArtifactLocalizer>(
//                                          tasks, media, library));
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/documents/collaborators.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::app::assets {

class LibraryArtifactLocalizer final : public service::documents::ArtifactLocalizer {
 public:
  LibraryArtifactLocalizer(std::shared_ptr<const service::generation::tasks::Service> tasks,
                           std::shared_ptr<const service::media::MediaAssets> media,
                           std::shared_ptr<const service::assetcatalog::Library> library)
      : tasks_(std::move(tasks)), media_(std::move(media)), library_(std::move(library)) {}

  Result<domain::CatalogRecord> LocalizeArtifact(
      const Context& ctx, std::string_view project_id,
      const service::documents::ArtifactSelection& selection) const override;

 private:
  std::shared_ptr<const service::generation::tasks::Service> tasks_;
  std::shared_ptr<const service::media::MediaAssets> media_;
  std::shared_ptr<const service::assetcatalog::Library> library_;
};

}  // namespace pluvo::app::assets
