// The generation records the task store reads and writes: a task with its assets and
// usage, and a conversation with its summary. Times are RFC 3339 text; params hold JSON
// values by key.
//
//   GenerationTaskRecord task{.id = "t1", .kind = "image", .status = "queued"};
//   task.reference_urls = {"https://example.com/a.png"};
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  int64_t attempts = 0;
  int64_t retry_count = 0;
  std::string last_attempt_at;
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
};

}  // namespace pluvo::service::generation::tasks
