#include "services/server/internal/http/dto/generation_task_record.h"

#include <nlohmann/json.hpp>

namespace pluvo::http::dto {

namespace {

namespace gt = service::generation::tasks;

// The service keeps an absent list or map as an empty one; the wire writes it as null.
template <typename T>
std::optional<T> NullWhenEmpty(const T& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

json::Value SourceRefsOrNull(const json::Value& refs) {
  if (refs.is_null() || refs.get().empty()) return json::Value();
  return refs;
}

}  // namespace

GenerationTaskRecord GenerationTaskRecordFromDomain(const gt::GenerationTaskRecord& task) {
  return GenerationTaskRecord{
      .id = task.id,
      .batch_id = task.batch_id,
      .batch_item_id = task.batch_item_id,
      .batch_index = task.batch_index,
      .provider_task_id = task.provider_task_id,
      .conversation_id = task.conversation_id,
      .project_id = task.project_id,
      .document_id = task.document_id,
      .section_id = task.section_id,
      .source_section_version_id = task.source_section_version_id,
      .capability_id = task.capability_id,
      .resource_type = task.resource_type,
      .kind = task.kind,
      .route_id = task.route_id,
      .family_id = task.family_id,
      .version_id = task.version_id,
      .provider = task.provider,
      .model = task.model,
      .prompt = task.prompt,
      .source_refs = SourceRefsOrNull(task.source_refs),
      .asset_title = task.asset_title,
      .reference_urls = NullWhenEmpty(task.reference_urls),
      .reference_asset_ids = NullWhenEmpty(task.reference_asset_ids),
      .params = NullWhenEmpty(task.params),
      .status = task.status,
      .message = task.message,
      .text = task.text,
      .assets = NullWhenEmpty(task.assets),
      .deleted_asset_slots = task.deleted_asset_slots,
      .usage = task.usage,
      .error = task.error,
      .error_code = task.error_code,
      .error_type = task.error_type,
      .retryable = task.retryable,
      .created_at = task.created_at,
      .updated_at = task.updated_at,
      .duration_ms = task.duration_ms,
      .attempts = task.attempts,
      .retry_count = task.retry_count,
      .last_attempt_at = task.last_attempt_at,
  };
}

}  // namespace pluvo::http::dto
