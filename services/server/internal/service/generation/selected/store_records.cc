#include "services/server/internal/service/generation/selected/store_records.h"

#include <utility>

namespace pluvo::service::generation::selected {

tasks::UpdateSelectedGenerationAssetRequest StoreSelectionRequest(
    const domain::generation::UpdateSelectedGenerationAssetRequest& request) {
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

domain::generation::SelectedGenerationAssetRecord SelectionRecordFromStore(
    tasks::SelectedGenerationAssetRecord r) {
  return domain::generation::SelectedGenerationAssetRecord{
      .id = std::move(r.id),
      .task_id = std::move(r.task_id),
      .asset_index = r.asset_index,
      .resource_type = std::move(r.resource_type),
      .resource_id = std::move(r.resource_id),
      .resource_title = std::move(r.resource_title),
      .label = std::move(r.label),
      .media_asset_id = std::move(r.media_asset_id),
      .kind = std::move(r.kind),
      .title = std::move(r.title),
      .url = std::move(r.url),
      .poster_url = std::move(r.poster_url),
      .palette_color = std::move(r.palette_color),
      .palette_version = r.palette_version,
      .metadata_status = std::move(r.metadata_status),
      .width = r.width,
      .height = r.height,
      .base64 = std::move(r.base64),
      .mime_type = std::move(r.mime_type),
      .download_path = std::move(r.download_path),
      .source_type = std::move(r.source_type),
      .source_task_id = std::move(r.source_task_id),
      .source_asset_index = r.source_asset_index,
      .source_document_id = std::move(r.source_document_id),
      .source_section_version_id = std::move(r.source_section_version_id),
      .source_key = std::move(r.source_key),
      .sort_order = r.sort_order,
      .created_at = std::move(r.created_at),
      .updated_at = std::move(r.updated_at),
  };
}

std::vector<domain::generation::SelectedGenerationAssetRecord> SelectionRecordsFromStore(
    std::vector<tasks::SelectedGenerationAssetRecord> records) {
  std::vector<domain::generation::SelectedGenerationAssetRecord> out;
  out.reserve(records.size());
  for (tasks::SelectedGenerationAssetRecord& r : records) {
    out.push_back(SelectionRecordFromStore(std::move(r)));
  }
  return out;
}

}  // namespace pluvo::service::generation::selected
