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
#include "services/server/internal/domain/generation/task_records.h"

namespace pluvo::service::generation::tasks {

// The task and its parts are the domain's records, shared by the store, the service and the
// handlers.
using domain::generation::GenerationAsset;
using domain::generation::GenerationParams;
using domain::generation::GenerationTaskAttemptRecord;
using domain::generation::GenerationTaskRecord;
using domain::generation::GenerationUsage;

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
