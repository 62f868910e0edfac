// The generation task as the task store keeps it and every generation endpoint returns it,
// with its outputs, usage, attempts and the content packs its prompt drew on. Times are text
// as the writer formats them. Owner accounts and the default-selection switch never reach
// JSON; params are written with their keys sorted, so equal records give equal bytes.
//
//   GenerationTaskRecord task{.id = "t1", .kind = "image", .status = "queued"};
//   task.params["_quorvel_plugin_execution"] = json::Value(nlohmann::ordered_json(id));
//   PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(task));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"

namespace pluvo::domain::generationrecords {

// Route parameters plus the server's reserved keys, by key.
using GenerationParams = std::map<std::string, json::Value>;

// A content pack release the prompt drew on.
struct ContentSourceRef {
  std::string package_id;
  std::string release_id;

  bool operator==(const ContentSourceRef&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("packageId", &ContentSourceRef::package_id),
                      json::Field("releaseId", &ContentSourceRef::release_id));
};

// Token counts, always written.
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

// One output of a task; its slot index is the output's fixed position and always written.
struct GenerationAsset {
  std::string asset_id;  // the media library asset
  std::string kind;
  std::string task_id;
  std::string title;
  std::string url;
  std::string poster_url;
  std::string base64;
  std::string mime_type;
  int64_t width = 0;
  int64_t height = 0;
  std::string palette_color;  // the dominant colour computed for display
  int64_t palette_version = 0;
  std::string metadata_status;
  std::string download_path;
  int64_t slot_index = 0;
  bool selected = false;

  bool operator==(const GenerationAsset&) const = default;

  // The keys in three runs, so that an answer without the display metadata (the MCP tools')
  // writes the other two in the same order.
  using A = GenerationAsset;
  static constexpr auto kMediaFields = std::make_tuple(
      json::Field("assetId", &A::asset_id, json::kOmitEmpty), json::Field("kind", &A::kind),
      json::Field("taskId", &A::task_id, json::kOmitEmpty),
      json::Field("title", &A::title, json::kOmitEmpty),
      json::Field("url", &A::url, json::kOmitEmpty),
      json::Field("posterUrl", &A::poster_url, json::kOmitEmpty),
      json::Field("base64", &A::base64, json::kOmitEmpty),
      json::Field("mimeType", &A::mime_type, json::kOmitEmpty));
  static constexpr auto kDisplayFields =
      std::make_tuple(json::Field("width", &A::width, json::kOmitEmpty),
                      json::Field("height", &A::height, json::kOmitEmpty),
                      json::Field("paletteColor", &A::palette_color, json::kOmitEmpty),
                      json::Field("paletteVersion", &A::palette_version, json::kOmitEmpty),
                      json::Field("metadataStatus", &A::metadata_status, json::kOmitEmpty));
  static constexpr auto kSlotFields =
      std::make_tuple(json::Field("downloadPath", &A::download_path, json::kOmitEmpty),
                      json::Field("slotIndex", &A::slot_index),
                      json::Field("selected", &A::selected, json::kOmitEmpty));
  static constexpr auto kJsonFields = std::tuple_cat(kMediaFields, kDisplayFields, kSlotFields);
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

  using T = GenerationTaskAttemptRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &T::id), json::Field("taskId", &T::task_id),
      json::Field("action", &T::action), json::Field("status", &T::status),
      json::Field("message", &T::message, json::kOmitEmpty),
      json::Field("error", &T::error, json::kOmitEmpty), json::Field("createdAt", &T::created_at));
};

struct GenerationTaskRecord {
  std::string owner_account_id;  // not serialised
  std::string id;
  std::string batch_id;
  std::string batch_item_id;
  int64_t batch_index = 0;  // its position in the batch
  std::string provider_task_id;
  std::string conversation_id;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string source_section_version_id;
  std::string capability_id;
  std::string resource_type;
  bool skip_default_selection = false;  // not serialised
  std::string kind;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string prompt;
  // The list as stored, or null: kept as a value so a stored row reads, rewrites and answers
  // with every entry as it was.
  json::Value source_refs;
  std::string asset_title;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  GenerationParams params;
  std::string status;
  std::string message;  // the status text shown to the user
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

  bool operator==(const GenerationTaskRecord&) const = default;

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

// A listing of tasks. Task is the record as its writer needs it: the stored record here, the
// wire's view of it in the handlers.
template <typename Task>
struct TasksListing {
  std::vector<Task> tasks;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("tasks", &TasksListing::tasks));
};
using GenerationTasksResponse = TasksListing<GenerationTaskRecord>;

}  // namespace pluvo::domain::generationrecords
