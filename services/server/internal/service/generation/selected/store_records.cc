/*
 * Copies a domain selection request field by field into the request type of the task store and
 * settles the optional selected flag on the way.
 */
#include "services/server/internal/service/generation/selected/store_records.h"

namespace pluvo::service::generation::selected {

tasks::UpdateSelectedGenerationAssetRequest StoreSelectionRequest(
    const domain::generationrecords::UpdateSelectedGenerationAssetRequest& request) {
  // Designated initializers have to follow the order in which the target struct declares its
  // members, so a new field goes in at its declared place.
  return tasks::UpdateSelectedGenerationAssetRequest{
      .selected = request.selected.value_or(true),
      .append = request.append,
      .resource_type = request.resource_type,
      .resource_id = request.resource_id,
      .resource_title = request.resource_title,
      .label = request.label,
      .media_asset_id = request.media_asset_id,
      .kind = request.kind,
      .title = request.title,
      .url = request.url,
      .source_type = request.source_type,
      .task_id = request.task_id,
      .asset_index = request.asset_index,
      .source_task_id = request.source_task_id,
      .source_asset_index = request.source_asset_index,
      .source_document_id = request.source_document_id,
      .sort_order = request.sort_order,
  };
}

}  // namespace pluvo::service::generation::selected
