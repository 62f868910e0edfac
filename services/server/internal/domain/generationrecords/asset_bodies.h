// Assets around generation: the media assets collected as candidates for one document
// section, the outputs selected into a project (optionally as a named resource) with the
// requests that select, deselect or describe them, and the import of library assets as a
// completed task.
//
//   SelectedGenerationAssetRecord selected{.id = "s1", .resource_type = "scene"};
//   selected.label = std::nullopt;   // written as "label":null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::domain::generationrecords {

// The media asset behind a list entry.
struct GenerationListMediaAssetRecord {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string filename;
  std::string mime_type;
  // Written even when zero, unlike the dimensions and duration below, which are dropped at zero.
  int64_t size_bytes = 0;
  std::string url;
  // Left out of the JSON when empty, so a reader cannot tell an empty poster address from one that
  // was not set.
  std::string poster_url;
  std::string download_path;
  // Zero is dropped and other values are written: 2.5 gives "durationSeconds":2.5, while 0 gives
  // no key.
  double duration_seconds = 0;
  // Width and height are omitted independently, so a width of 640 with a height of 0 writes
  // "width":640 and no height.
  int64_t width = 0;
  int64_t height = 0;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;
  std::string created_at;
  std::string updated_at;

  // Compares all members, with the duration compared exactly as a double; two records differing
  // only by rounding are unequal.
  bool operator==(const GenerationListMediaAssetRecord&) const = default;

  using M = GenerationListMediaAssetRecord;
  // This tuple alone decides what is serialised. A member added to the struct but not listed here
  // compiles and takes part in equality, yet does not reach the JSON. Keys are written in tuple
  // order.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &M::id), json::Field("projectId", &M::project_id),
      json::Field("kind", &M::kind), json::Field("filename", &M::filename),
      json::Field("mimeType", &M::mime_type), json::Field("sizeBytes", &M::size_bytes),
      json::Field("url", &M::url), json::Field("posterUrl", &M::poster_url, json::kOmitEmpty),
      json::Field("downloadPath", &M::download_path, json::kOmitEmpty),
      json::Field("durationSeconds", &M::duration_seconds, json::kOmitEmpty),
      json::Field("width", &M::width, json::kOmitEmpty),
      json::Field("height", &M::height, json::kOmitEmpty),
      json::Field("paletteColor", &M::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &M::palette_version, json::kOmitEmpty),
      json::Field("metadataStatus", &M::metadata_status, json::kOmitEmpty),
      json::Field("createdAt", &M::created_at), json::Field("updatedAt", &M::updated_at));
};

// Places one media asset in a document section. The asset is embedded as a nested object next to
// the keys that locate it, so a reader needs no second lookup to show the entry.
struct GenerationListAssetRecord {
  std::string project_id;
  std::string scope_id;
  std::string document_id;
  std::string section_id;
  std::string kind;
  // Held beside the embedded asset, which has an id of its own. The struct does not tie the two,
  // so code that fills a record has to set both consistently.
  std::string asset_id;
  GenerationListMediaAssetRecord asset;
  std::string created_at;

  bool operator==(const GenerationListAssetRecord&) const = default;

  using L = GenerationListAssetRecord;
  // No field here has the omit flag, so empty ids are written as "". Inside "asset" the nested
  // record's own omit rules still apply.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &L::project_id), json::Field("scopeId", &L::scope_id),
      json::Field("documentId", &L::document_id), json::Field("sectionId", &L::section_id),
      json::Field("kind", &L::kind), json::Field("assetId", &L::asset_id),
      json::Field("asset", &L::asset), json::Field("createdAt", &L::created_at));
};

struct GenerationListAssetsResponse {
  std::vector<GenerationListAssetRecord> items;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &GenerationListAssetsResponse::items));
};

// Carries no project id, although the resulting records have one; the project cannot be learnt
// from this body alone.
struct AddGenerationListAssetsRequest {
  std::string scope_id;
  std::string document_id;
  std::string section_id;
  std::string kind;
  // A plain vector: order and duplicates are kept as given, and the type itself filters nothing.
  std::vector<std::string> asset_ids;

  using A = AddGenerationListAssetsRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scopeId", &A::scope_id), json::Field("documentId", &A::document_id),
      json::Field("sectionId", &A::section_id), json::Field("kind", &A::kind),
      json::Field("assetIds", &A::asset_ids));
};

struct AddGenerationListAssetsResponse {
  std::vector<GenerationListAssetRecord> items;
  // Separate from items, and the type does not keep the two lists at the same length, so they
  // should not be paired by position.
  std::vector<std::string> added_asset_ids;

  using A = AddGenerationListAssetsResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("items", &A::items), json::Field("addedAssetIds", &A::added_asset_ids));
};

// False is written out as {"deleted":false}, so the key is present for both outcomes.
struct DeleteGenerationListAssetResponse {
  bool deleted = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &DeleteGenerationListAssetResponse::deleted));
};

// An output chosen into a project; the label is written as null when absent.
struct SelectedGenerationAssetRecord {
  std::string id;
  std::string task_id;
  // Zero is a valid index, so it is written rather than dropped: a new record gives
  // "assetIndex":0.
  int64_t asset_index = 0;
  std::string resource_type;  // a resource type or empty, always written
  std::string resource_id;
  std::string resource_title;
  // Has three written forms: absent gives null, an empty text gives "", and any other text gives
  // itself. Adding the omit flag to its field would remove the null that readers of this record
  // see.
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
  // Where the asset came from.
  std::string source_type;
  std::string source_task_id;
  // Unlike asset_index this is dropped at zero, so a missing "sourceAssetIndex" can mean the
  // output at index 0. Read it together with the source task id.
  int64_t source_asset_index = 0;
  std::string source_document_id;
  // The update request has no counterpart for this field, so its value cannot arrive through that
  // body.
  std::string source_section_version_id;
  std::string source_key;
  // Zero is not written; a reader has to take a missing "sortOrder" as 0.
  int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  // Keeps an absent label apart from an empty one: std::nullopt and "" make two otherwise
  // identical records unequal.
  bool operator==(const SelectedGenerationAssetRecord&) const = default;

  using S = SelectedGenerationAssetRecord;
  // The index, resource type and resource id are written without the omit flag and next to each
  // other, so a default record still contains "assetIndex":0,"resourceType":"","resourceId":"".
  // Most other texts vanish when empty.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &S::id), json::Field("taskId", &S::task_id, json::kOmitEmpty),
      json::Field("assetIndex", &S::asset_index), json::Field("resourceType", &S::resource_type),
      json::Field("resourceId", &S::resource_id),
      json::Field("resourceTitle", &S::resource_title, json::kOmitEmpty),
      json::Field("label", &S::label),
      json::Field("mediaAssetId", &S::media_asset_id, json::kOmitEmpty),
      json::Field("kind", &S::kind, json::kOmitEmpty),
      json::Field("title", &S::title, json::kOmitEmpty),
      json::Field("url", &S::url, json::kOmitEmpty),
      json::Field("posterUrl", &S::poster_url, json::kOmitEmpty),
      json::Field("paletteColor", &S::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &S::palette_version, json::kOmitEmpty),
      json::Field("metadataStatus", &S::metadata_status, json::kOmitEmpty),
      json::Field("width", &S::width, json::kOmitEmpty),
      json::Field("height", &S::height, json::kOmitEmpty),
      json::Field("base64", &S::base64, json::kOmitEmpty),
      json::Field("mimeType", &S::mime_type, json::kOmitEmpty),
      json::Field("downloadPath", &S::download_path, json::kOmitEmpty),
      json::Field("sourceType", &S::source_type, json::kOmitEmpty),
      json::Field("sourceTaskId", &S::source_task_id, json::kOmitEmpty),
      json::Field("sourceAssetIndex", &S::source_asset_index, json::kOmitEmpty),
      json::Field("sourceDocumentId", &S::source_document_id, json::kOmitEmpty),
      json::Field("sourceSectionVersionId", &S::source_section_version_id, json::kOmitEmpty),
      json::Field("sourceKey", &S::source_key, json::kOmitEmpty),
      json::Field("sortOrder", &S::sort_order, json::kOmitEmpty),
      json::Field("createdAt", &S::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &S::updated_at, json::kOmitEmpty));
};

// The list is under "assets" here, whereas the section list responses use "items".
struct SelectedGenerationAssetsResponse {
  std::vector<SelectedGenerationAssetRecord> assets;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assets", &SelectedGenerationAssetsResponse::assets));
};

// Selects, deselects or describes a selection; absent fields leave what is stored.
struct UpdateSelectedGenerationAssetRequest {
  // Optional so that deselecting can be told from saying nothing: false is written as
  // "selected":false, while an absent value writes no key. A plain bool with the omit flag would
  // lose the false.
  std::optional<bool> selected;
  // A plain bool: false is dropped, so not sending it and sending false mean the same.
  bool append = false;
  // In this and the other plain texts of the request, empty and absent are one state. Marshalling
  // drops an empty value, so it does not travel as a change.
  std::string resource_type;
  std::string resource_id;
  std::string resource_title;
  // Optional, so an empty label is sent as "label":"" and counts as a change. A received null
  // leaves it absent, just like a missing key.
  std::optional<std::string> label;
  std::string media_asset_id;
  std::string kind;
  std::string title;
  std::string url;
  std::string poster_url;
  std::string base64;
  std::string mime_type;
  std::string download_path;
  std::string source_type;
  std::string task_id;
  // Optional because 0 is a real index: 0 is written as "assetIndex":0, and only an absent value
  // is left out.
  std::optional<int64_t> asset_index;
  std::string source_task_id;
  // Also optional, so a source index of 0 survives here even though the stored record's field
  // drops it when written.
  std::optional<int64_t> source_asset_index;
  std::string source_document_id;
  std::string source_key;
  // Not optional, unlike the indexes: 0 is dropped, so a request holding 0 looks the same as one
  // without a sort order.
  int64_t sort_order = 0;

  bool operator==(const UpdateSelectedGenerationAssetRequest&) const = default;

  using U = UpdateSelectedGenerationAssetRequest;
  // All entries carry the omit flag, which makes an untouched request marshal to {}. A new field
  // listed without the flag would appear in every update and break that. For the optional members
  // the flag tests presence, not the value inside.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("selected", &U::selected, json::kOmitEmpty),
                      json::Field("append", &U::append, json::kOmitEmpty),
                      json::Field("resourceType", &U::resource_type, json::kOmitEmpty),
                      json::Field("resourceId", &U::resource_id, json::kOmitEmpty),
                      json::Field("resourceTitle", &U::resource_title, json::kOmitEmpty),
                      json::Field("label", &U::label, json::kOmitEmpty),
                      json::Field("mediaAssetId", &U::media_asset_id, json::kOmitEmpty),
                      json::Field("kind", &U::kind, json::kOmitEmpty),
                      json::Field("title", &U::title, json::kOmitEmpty),
                      json::Field("url", &U::url, json::kOmitEmpty),
                      json::Field("posterUrl", &U::poster_url, json::kOmitEmpty),
                      json::Field("base64", &U::base64, json::kOmitEmpty),
                      json::Field("mimeType", &U::mime_type, json::kOmitEmpty),
                      json::Field("downloadPath", &U::download_path, json::kOmitEmpty),
                      json::Field("sourceType", &U::source_type, json::kOmitEmpty),
                      json::Field("taskId", &U::task_id, json::kOmitEmpty),
                      json::Field("assetIndex", &U::asset_index, json::kOmitEmpty),
                      json::Field("sourceTaskId", &U::source_task_id, json::kOmitEmpty),
                      json::Field("sourceAssetIndex", &U::source_asset_index, json::kOmitEmpty),
                      json::Field("sourceDocumentId", &U::source_document_id, json::kOmitEmpty),
                      json::Field("sourceKey", &U::source_key, json::kOmitEmpty),
                      json::Field("sortOrder", &U::sort_order, json::kOmitEmpty));
};

// Both fields vanish when unset: a removal with no record gives {"deleted":true}, and a default
// response gives {}.
struct UpdateSelectedGenerationAssetResponse {
  // Absent means no "asset" key at all, in contrast to the selected record's label, which is
  // written as null.
  std::optional<SelectedGenerationAssetRecord> asset;
  bool deleted = false;

  using U = UpdateSelectedGenerationAssetResponse;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("asset", &U::asset, json::kOmitEmpty),
                      json::Field("deleted", &U::deleted, json::kOmitEmpty));
};

// Changes one output of a task.
struct UpdateGenerationTaskAssetRequest {
  std::optional<bool> selected;
  // Optional, so an empty title is distinct from no title: "" is written as "title":"", while an
  // absent one writes nothing.
  std::optional<std::string> title;
  // Plain text, so an empty value is dropped and cannot be told from a field that was not set.
  std::string resource_type;

  using U = UpdateGenerationTaskAssetRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("selected", &U::selected, json::kOmitEmpty),
                      json::Field("title", &U::title, json::kOmitEmpty),
                      json::Field("resourceType", &U::resource_type, json::kOmitEmpty));
};

// Turns media library assets into a completed task.
struct ImportGenerationMediaAssetsRequest {
  std::string kind;
  // Written as "sessionId", the JSON name for a conversation, while the title below keeps the key
  // "conversationTitle". Searching the JSON for "conversationId" finds nothing.
  std::string conversation_id;
  std::string scope_id;
  std::string conversation_title;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string capability_id;
  // The only field here without the omit flag, so "assetIds" is written even when the list is
  // empty and the other keys are gone.
  std::vector<std::string> asset_ids;
  std::string asset_title;
  std::string prompt;

  using I = ImportGenerationMediaAssetsRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &I::kind, json::kOmitEmpty),
                      json::Field("sessionId", &I::conversation_id, json::kOmitEmpty),
                      json::Field("scopeId", &I::scope_id, json::kOmitEmpty),
                      json::Field("conversationTitle", &I::conversation_title, json::kOmitEmpty),
                      json::Field("projectId", &I::project_id, json::kOmitEmpty),
                      json::Field("documentId", &I::document_id, json::kOmitEmpty),
                      json::Field("sectionId", &I::section_id, json::kOmitEmpty),
                      json::Field("capabilityId", &I::capability_id, json::kOmitEmpty),
                      json::Field("assetIds", &I::asset_ids),
                      json::Field("assetTitle", &I::asset_title, json::kOmitEmpty),
                      json::Field("prompt", &I::prompt, json::kOmitEmpty));
};

}  // namespace pluvo::domain::generationrecords
