// A generation task as the API shows it, copied field by field from the task store's
// record. The owning account and the default-selection switch have no field here, so they
// cannot leave the server whatever a handler does.
//
//   dto::GenerationTasksResponse body;  // generation_listings.h
//   for (const auto& task : tasks) body.tasks.push_back(dto::GenerationTaskRecordFromDomain(task));
//   response::OK(req, w, body);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::http::dto {

struct GenerationTaskRecord {
  using Asset = service::generation::tasks::GenerationAsset;
  using Attempt = service::generation::tasks::GenerationTaskAttemptRecord;

  std::string id;
  std::string batch_id;
  std::string batch_item_id;
  int64_t batch_index = 0;
  std::string provider_task_id;
  std::string conversation_id;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string source_section_version_id;
  std::string capability_id;
  std::string resource_type;
  std::string kind;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string prompt;
  json::Value source_refs;  // the stored list; null when there is none
  std::string asset_title;
  // Always written, as null when absent.
  std::optional<std::vector<std::string>> reference_urls;
  std::optional<std::vector<std::string>> reference_asset_ids;
  std::optional<service::generation::tasks::GenerationParams> params;
  std::string status;
  std::string message;
  std::string text;
  std::optional<std::vector<Asset>> assets;
  std::vector<int64_t> deleted_asset_slots;
  service::generation::tasks::GenerationUsage usage;
  std::string error;
  std::string error_code;
  std::string error_type;
  bool retryable = false;
  std::string created_at;
  std::string updated_at;
  int64_t duration_ms = 0;
  std::vector<Attempt> attempts;
  int64_t retry_count = 0;
  std::string last_attempt_at;

  using T = GenerationTaskRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &T::id), json::Field("batchId", &T::batch_id, json::kOmitEmpty),
      json::Field("batchItemId", &T::batch_item_id, json::kOmitEmpty),
      json::Field("batchIndex", &T::batch_index, json::kOmitEmpty),
      json::Field("providerTaskId", &T::provider_task_id, json::kOmitEmpty),
      json::Field("sessionId", &T::conversation_id, json::kOmitEmpty),
      json::Field("projectId", &T::project_id, json::kOmitEmpty),
      json::Field("documentId", &T::document_id, json::kOmitEmpty),
      json::Field("sectionId", &T::section_id, json::kOmitEmpty),
      json::Field("sectionVersionId", &T::source_section_version_id, json::kOmitEmpty),
      json::Field("capabilityId", &T::capability_id, json::kOmitEmpty),
      json::Field("resourceType", &T::resource_type, json::kOmitEmpty),
      json::Field("kind", &T::kind), json::Field("routeId", &T::route_id),
      json::Field("familyId", &T::family_id), json::Field("versionId", &T::version_id),
      json::Field("provider", &T::provider), json::Field("model", &T::model),
      json::Field("prompt", &T::prompt),
      json::Field("sourceRefs", &T::source_refs, json::kOmitEmpty | json::kSortKeys),
      json::Field("assetTitle", &T::asset_title, json::kOmitEmpty),
      json::Field("referenceUrls", &T::reference_urls),
      json::Field("referenceAssetIds", &T::reference_asset_ids),
      json::Field("params", &T::params, json::kSortKeys), json::Field("status", &T::status),
      json::Field("message", &T::message), json::Field("text", &T::text, json::kOmitEmpty),
      json::Field("assets", &T::assets),
      json::Field("deletedAssetSlots", &T::deleted_asset_slots, json::kOmitEmpty),
      json::Field("usage", &T::usage), json::Field("error", &T::error, json::kOmitEmpty),
      json::Field("errorCode", &T::error_code, json::kOmitEmpty),
      json::Field("errorType", &T::error_type, json::kOmitEmpty),
      json::Field("retryable", &T::retryable, json::kOmitEmpty),
      json::Field("createdAt", &T::created_at), json::Field("updatedAt", &T::updated_at),
      json::Field("durationMs", &T::duration_ms, json::kOmitEmpty),
      json::Field("attempts", &T::attempts, json::kOmitEmpty),
      json::Field("retryCount", &T::retry_count),
      json::Field("lastAttemptAt", &T::last_attempt_at, json::kOmitEmpty));
};

// The wire record of a stored task. The store keeps "no source references" as an empty
// list; it is left out here as the key's other empty values are.
[[nodiscard]] GenerationTaskRecord GenerationTaskRecordFromDomain(
    const service::generation::tasks::GenerationTaskRecord& task);

}  // namespace pluvo::http::dto
