// The generation records the task store reads and writes: a task with its assets, usage
// and attempts, a conversation with its summary and a project's selected asset as clients
// see it. Times are RFC 3339 text; params hold JSON values by key. Each record's JSON form
// is declared with it; owner accounts and the default-selection switch never leave the
// server, and params are written with their keys sorted so equal records give equal bytes.
//
//   GenerationTaskRecord task{.id = "t1", .kind = "image", .status = "queued"};
//   task.reference_urls = {"https://example.com/a.png"};
//   PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(task));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"

namespace pluvo::service::generation::tasks {

using GenerationParams = std::map<std::string, json::Value>;

struct GenerationUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t cached_tokens = 0;
  bool operator==(const GenerationUsage&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("inputTokens", &GenerationUsage::input_tokens),
                      json::Field("outputTokens", &GenerationUsage::output_tokens),
                      json::Field("totalTokens", &GenerationUsage::total_tokens),
                      json::Field("reasoningTokens", &GenerationUsage::reasoning_tokens),
                      json::Field("cachedTokens", &GenerationUsage::cached_tokens));
};

// One asset slot of a task.
struct GenerationAsset {
  std::string asset_id;
  std::string kind;
  std::string task_id;
  std::string title;
  std::string url;
  std::string poster_url;
  std::string base64;
  std::string mime_type;
  int64_t width = 0;
  int64_t height = 0;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;
  std::string download_path;
  int64_t slot_index = 0;
  bool selected = false;
  bool operator==(const GenerationAsset&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("assetId", &GenerationAsset::asset_id, json::kOmitEmpty),
      json::Field("kind", &GenerationAsset::kind),
      json::Field("taskId", &GenerationAsset::task_id, json::kOmitEmpty),
      json::Field("title", &GenerationAsset::title, json::kOmitEmpty),
      json::Field("url", &GenerationAsset::url, json::kOmitEmpty),
      json::Field("posterUrl", &GenerationAsset::poster_url, json::kOmitEmpty),
      json::Field("base64", &GenerationAsset::base64, json::kOmitEmpty),
      json::Field("mimeType", &GenerationAsset::mime_type, json::kOmitEmpty),
      json::Field("width", &GenerationAsset::width, json::kOmitEmpty),
      json::Field("height", &GenerationAsset::height, json::kOmitEmpty),
      json::Field("paletteColor", &GenerationAsset::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &GenerationAsset::palette_version, json::kOmitEmpty),
      json::Field("metadataStatus", &GenerationAsset::metadata_status, json::kOmitEmpty),
      json::Field("downloadPath", &GenerationAsset::download_path, json::kOmitEmpty),
      json::Field("slotIndex", &GenerationAsset::slot_index),
      json::Field("selected", &GenerationAsset::selected, json::kOmitEmpty));
};

// One submission, retry or cancel of a task.
struct GenerationTaskAttemptRecord {
  std::string id;
  std::string task_id;
  std::string action;
  std::string status;
  std::string message;
  std::string error;
  std::string created_at;
  bool operator==(const GenerationTaskAttemptRecord&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GenerationTaskAttemptRecord::id),
      json::Field("taskId", &GenerationTaskAttemptRecord::task_id),
      json::Field("action", &GenerationTaskAttemptRecord::action),
      json::Field("status", &GenerationTaskAttemptRecord::status),
      json::Field("message", &GenerationTaskAttemptRecord::message, json::kOmitEmpty),
      json::Field("error", &GenerationTaskAttemptRecord::error, json::kOmitEmpty),
      json::Field("createdAt", &GenerationTaskAttemptRecord::created_at));
};

struct GenerationTaskRecord {
  std::string owner_account_id;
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
  bool skip_default_selection = false;
  std::string kind;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string prompt;
  json::Value source_refs;  // a list, or null when none was stored
  std::string asset_title;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  GenerationParams params;
  std::string status;
  std::string message;
  std::string text;
  std::vector<GenerationAsset> assets;
  std::vector<int64_t> deleted_asset_slots;
  GenerationUsage usage;
  std::string error;
  std::string error_code;
  std::string error_type;
  bool retryable = false;
  std::string created_at;
  std::string updated_at;
  int64_t duration_ms = 0;
  std::vector<GenerationTaskAttemptRecord> attempts;
  int64_t retry_count = 0;
  std::string last_attempt_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GenerationTaskRecord::id),
      json::Field("batchId", &GenerationTaskRecord::batch_id, json::kOmitEmpty),
      json::Field("batchItemId", &GenerationTaskRecord::batch_item_id, json::kOmitEmpty),
      json::Field("batchIndex", &GenerationTaskRecord::batch_index, json::kOmitEmpty),
      json::Field("providerTaskId", &GenerationTaskRecord::provider_task_id, json::kOmitEmpty),
      json::Field("sessionId", &GenerationTaskRecord::conversation_id, json::kOmitEmpty),
      json::Field("projectId", &GenerationTaskRecord::project_id, json::kOmitEmpty),
      json::Field("documentId", &GenerationTaskRecord::document_id, json::kOmitEmpty),
      json::Field("sectionId", &GenerationTaskRecord::section_id, json::kOmitEmpty),
      json::Field("sectionVersionId", &GenerationTaskRecord::source_section_version_id,
                  json::kOmitEmpty),
      json::Field("capabilityId", &GenerationTaskRecord::capability_id, json::kOmitEmpty),
      json::Field("resourceType", &GenerationTaskRecord::resource_type, json::kOmitEmpty),
      json::Field("kind", &GenerationTaskRecord::kind),
      json::Field("routeId", &GenerationTaskRecord::route_id),
      json::Field("familyId", &GenerationTaskRecord::family_id),
      json::Field("versionId", &GenerationTaskRecord::version_id),
      json::Field("provider", &GenerationTaskRecord::provider),
      json::Field("model", &GenerationTaskRecord::model),
      json::Field("prompt", &GenerationTaskRecord::prompt),
      json::Field("sourceRefs", &GenerationTaskRecord::source_refs,
                  json::kOmitEmpty | json::kSortKeys),
      json::Field("assetTitle", &GenerationTaskRecord::asset_title, json::kOmitEmpty),
      json::Field("referenceUrls", &GenerationTaskRecord::reference_urls),
      json::Field("referenceAssetIds", &GenerationTaskRecord::reference_asset_ids),
      json::Field("params", &GenerationTaskRecord::params, json::kSortKeys),
      json::Field("status", &GenerationTaskRecord::status),
      json::Field("message", &GenerationTaskRecord::message),
      json::Field("text", &GenerationTaskRecord::text, json::kOmitEmpty),
      json::Field("assets", &GenerationTaskRecord::assets),
      json::Field("deletedAssetSlots", &GenerationTaskRecord::deleted_asset_slots,
                  json::kOmitEmpty),
      json::Field("usage", &GenerationTaskRecord::usage),
      json::Field("error", &GenerationTaskRecord::error, json::kOmitEmpty),
      json::Field("errorCode", &GenerationTaskRecord::error_code, json::kOmitEmpty),
      json::Field("errorType", &GenerationTaskRecord::error_type, json::kOmitEmpty),
      json::Field("retryable", &GenerationTaskRecord::retryable, json::kOmitEmpty),
      json::Field("createdAt", &GenerationTaskRecord::created_at),
      json::Field("updatedAt", &GenerationTaskRecord::updated_at),
      json::Field("durationMs", &GenerationTaskRecord::duration_ms, json::kOmitEmpty),
      json::Field("attempts", &GenerationTaskRecord::attempts, json::kOmitEmpty),
      json::Field("retryCount", &GenerationTaskRecord::retry_count),
      json::Field("lastAttemptAt", &GenerationTaskRecord::last_attempt_at, json::kOmitEmpty));
};

struct GenerationConversationRecord {
  std::string owner_account_id;
  std::string session_id;  // the conversation id
  std::string scope_id;
  std::string kind;
  std::string title;
  bool is_default = false;
  int64_t task_count = 0;
  std::string latest_prompt;
  std::string created_at;
  std::string updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &GenerationConversationRecord::session_id),
      json::Field("scopeId", &GenerationConversationRecord::scope_id),
      json::Field("kind", &GenerationConversationRecord::kind),
      json::Field("title", &GenerationConversationRecord::title),
      json::Field("taskCount", &GenerationConversationRecord::task_count),
      json::Field("latestPrompt", &GenerationConversationRecord::latest_prompt, json::kOmitEmpty),
      json::Field("createdAt", &GenerationConversationRecord::created_at),
      json::Field("updatedAt", &GenerationConversationRecord::updated_at));
};

// A project's selected asset as clients see it; label is null when there is none.
struct SelectedGenerationAssetRecord {
  std::string id;
  std::string task_id;
  int64_t asset_index = 0;
  std::string resource_type;
  std::string resource_id;
  std::string resource_title;
  std::optional<std::string> label;
  std::string media_asset_id;
  std::string kind;
  std::string title;
  std::string url;
  std::string poster_url;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;
  int64_t width = 0;
  int64_t height = 0;
  std::string base64;
  std::string mime_type;
  std::string download_path;
  std::string source_type;
  std::string source_task_id;
  int64_t source_asset_index = 0;
  std::string source_document_id;
  std::string source_section_version_id;
  std::string source_key;
  int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  using R = SelectedGenerationAssetRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("taskId", &R::task_id),
      json::Field("assetIndex", &R::asset_index), json::Field("resourceType", &R::resource_type),
      json::Field("resourceId", &R::resource_id), json::Field("resourceTitle", &R::resource_title),
      json::Field("label", &R::label), json::Field("mediaAssetId", &R::media_asset_id),
      json::Field("kind", &R::kind), json::Field("title", &R::title), json::Field("url", &R::url),
      json::Field("posterUrl", &R::poster_url), json::Field("paletteColor", &R::palette_color),
      json::Field("paletteVersion", &R::palette_version),
      json::Field("metadataStatus", &R::metadata_status), json::Field("width", &R::width),
      json::Field("height", &R::height), json::Field("base64", &R::base64),
      json::Field("mimeType", &R::mime_type), json::Field("downloadPath", &R::download_path),
      json::Field("sourceType", &R::source_type), json::Field("sourceTaskId", &R::source_task_id),
      json::Field("sourceAssetIndex", &R::source_asset_index),
      json::Field("sourceDocumentId", &R::source_document_id),
      json::Field("sourceSectionVersionId", &R::source_section_version_id),
      json::Field("sourceKey", &R::source_key), json::Field("sortOrder", &R::sort_order),
      json::Field("createdAt", &R::created_at), json::Field("updatedAt", &R::updated_at));
};

}  // namespace pluvo::service::generation::tasks
