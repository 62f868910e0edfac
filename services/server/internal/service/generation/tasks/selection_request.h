// A client's choice of the selected asset of a project resource: an asset slot of a
// generation task, a media-library asset, or an uploaded, imported, edited or document
// asset; and the selection row such a request asks for.
//
//   UpdateSelectedGenerationAssetRequest req{.resource_type = "character",
//                                            .task_id = "t1", .asset_index = 0};
//   auto [record, stored] = *store.UpsertSelectedAssetContext(ctx, "p1", req);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::service::generation::tasks {

struct UpdateSelectedGenerationAssetRequest {
  bool selected = true;  // false asks for a removal; the caller decides which operation runs
  bool append = false;   // an image joins the resource's other images
  std::string resource_type;
  std::string resource_id;
  std::string resource_title;
  std::optional<std::string> label;  // absent keeps a stored label, blank clears it
  std::string media_asset_id;
  std::string kind;
  std::string title;
  std::string url;
  std::string source_type;
  std::string task_id;
  std::optional<int64_t> asset_index;
  std::string source_task_id;
  std::optional<int64_t> source_asset_index;
  std::string source_document_id;
  int64_t sort_order = 0;
};

// The row the request names, without an id: trimmed texts, absent optional fields when
// empty, the media asset of a library URL when no asset id is given, slot -1 when none is.
[[nodiscard]] repository::generationstore::ProjectSelectedAssetModel
ProjectSelectedAssetModelFromRequest(std::string_view project_id,
                                     const UpdateSelectedGenerationAssetRequest& request);

}  // namespace pluvo::service::generation::tasks
