// What the selected-asset operations read besides the task store: the media library (an
// asset by id, an asset as one project sees it, and the import of a reference URL) and the
// document resources of a project. Each is a small interface so that tests give fakes and
// the application wires the media facade and the document service (see their adapters).
//
//   std::shared_ptr<SelectionMediaAssets> mine = media->ForAccount(account_id);
//   PLUVO_ASSIGN_OR_RETURN(auto found, mine->GetForProject("p1", "asset-1"));
//   if (found.found && found.asset.kind == "image") { ... }
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/document_resources.h"
#include "services/server/internal/service/generation/inputs/reference_sources.h"

namespace pluvo::service::generation::selected {

using MediaAsset = inputs::ReferenceMediaAsset;
using FoundMediaAsset = inputs::FoundAsset<MediaAsset>;

class SelectionMediaAssets {
 public:
  virtual ~SelectionMediaAssets() = default;
  // A view that sees only the account's assets.
  [[nodiscard]] virtual std::shared_ptr<SelectionMediaAssets> ForAccount(
      std::string_view account_id) const = 0;
  // An asset that does not exist is not found, without an error.
  [[nodiscard]] virtual Result<FoundMediaAsset> Get(std::string_view asset_id) const = 0;
  // The asset as the project sees it; an asset of another project is an error.
  [[nodiscard]] virtual Result<FoundMediaAsset> GetForProject(std::string_view project_id,
                                                              std::string_view asset_id) const = 0;
  // Saves what the URL points at as an asset of the project under the title.
  [[nodiscard]] virtual Result<MediaAsset> ImportReferenceURL(const Context& ctx,
                                                              std::string_view project_id,
                                                              std::string_view url,
                                                              std::string_view title) const = 0;
};

class DocumentResourceSource {
 public:
  virtual ~DocumentResourceSource() = default;
  [[nodiscard]] virtual std::shared_ptr<DocumentResourceSource> ForAccount(
      std::string_view account_id) const = 0;
  // The character, scene, prop and storyboard sections of the project's documents.
  [[nodiscard]] virtual Result<documentrecords::WorkspaceDocumentResourcesResponse>
  ListWorkspaceDocumentResources(const Context& ctx, std::string_view project_id) const = 0;
};

}  // namespace pluvo::service::generation::selected
