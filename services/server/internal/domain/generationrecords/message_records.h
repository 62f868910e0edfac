// The message request through which the web client, the agent and the tool servers ask for a
// generation, the response that answers it and the events of a streamed text generation.
// Fields the server fills while resolving a request never reach JSON.
//
//   GenerationMessageRequest request{.kind = "image", .route_id = "r", .prompt = "a cat"};
//   PLUVO_TRY(json::UnmarshalComplete(body, &request));
//   std::string type = ResourceTypeForRequest(request);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {

// One reference, by media asset or by URL.
struct GenerationReferenceItem {
  std::string asset_id;
  std::string url;

  bool operator==(const GenerationReferenceItem&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &GenerationReferenceItem::asset_id, json::kOmitEmpty),
                      json::Field("url", &GenerationReferenceItem::url, json::kOmitEmpty));
};

// A named reference the prompt mentions.
struct GenerationReferenceBinding {
  std::string kind;
  std::string document_id;
  std::string block_id;
  std::string asset_id;
  std::string label;
  std::string url;

  bool operator==(const GenerationReferenceBinding&) const = default;

  using B = GenerationReferenceBinding;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &B::kind, json::kOmitEmpty),
                      json::Field("documentId", &B::document_id, json::kOmitEmpty),
                      json::Field("blockId", &B::block_id, json::kOmitEmpty),
                      json::Field("assetId", &B::asset_id, json::kOmitEmpty),
                      json::Field("label", &B::label, json::kOmitEmpty),
                      json::Field("url", &B::url, json::kOmitEmpty));
};

struct GenerationPromptSupplementRequest {
  std::string reference_id;
  std::string reference_name;
  std::string reference_prompt;

  bool operator==(const GenerationPromptSupplementRequest&) const = default;

  using P = GenerationPromptSupplementRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("referenceId", &P::reference_id, json::kOmitEmpty),
                      json::Field("referenceName", &P::reference_name, json::kOmitEmpty),
                      json::Field("referencePrompt", &P::reference_prompt));
};

struct GenerationDocumentContext {
  std::string project_id;
  std::string document_id;
  std::string section_id;

  bool operator==(const GenerationDocumentContext&) const = default;

  using D = GenerationDocumentContext;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &D::project_id, json::kOmitEmpty),
                      json::Field("documentId", &D::document_id, json::kOmitEmpty),
                      json::Field("sectionId", &D::section_id, json::kOmitEmpty));
};

// The text around a text generation.
struct GenerationTextContext {
  std::string current_content;
  std::string reference_prompt;
  std::string upstream_content;

  bool operator==(const GenerationTextContext&) const = default;

  using C = GenerationTextContext;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("currentContent", &C::current_content, json::kOmitEmpty),
                      json::Field("referencePrompt", &C::reference_prompt, json::kOmitEmpty),
                      json::Field("upstreamContent", &C::upstream_content, json::kOmitEmpty));
};

// A request to generate.
struct GenerationMessageRequest {
  std::vector<GenerationReferenceItem> reference_items;
  // Set when the request is an item of a batch; not serialised.
  std::string batch_id;
  std::string batch_item_id;
  int64_t batch_index = 0;
  std::string kind;
  std::string conversation_id;
  std::string scope_id;  // the conversation scope the server resolved; not serialised
  std::string project_id;
  std::string project_name;  // not serialised
  std::string document_id;
  std::string section_id;
  std::string source_section_version_id;
  std::optional<GenerationDocumentContext> document_context;
  std::string capability_id;
  std::string resource_type;
  bool skip_default_selection = false;
  std::optional<GenerationNotificationTarget> notification_target;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string text_purpose;  // what a text generation is for
  std::optional<GenerationTextContext> text_context;
  std::string model;
  std::string prompt;
  std::vector<GenerationPromptSupplementRequest> prompt_supplements;
  std::string asset_title;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationReferenceBinding> reference_bindings;
  GenerationParams params;
  std::vector<ContentSourceRef> source_refs;
  // Filled by the server while resolving the request; not serialised.
  std::string resolved_system_instruction;
  std::string resolved_text_context;

  using R = GenerationMessageRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &R::kind),
      json::Field("sessionId", &R::conversation_id, json::kOmitEmpty),
      json::Field("projectId", &R::project_id, json::kOmitEmpty),
      json::Field("documentId", &R::document_id, json::kOmitEmpty),
      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
      json::Field("sectionVersionId", &R::source_section_version_id, json::kOmitEmpty),
      json::Field("documentContext", &R::document_context, json::kOmitEmpty),
      json::Field("capabilityId", &R::capability_id, json::kOmitEmpty),
      json::Field("resourceType", &R::resource_type, json::kOmitEmpty),
      json::Field("skipDefaultSelection", &R::skip_default_selection, json::kOmitEmpty),
      json::Field("notificationTarget", &R::notification_target, json::kOmitEmpty),
      json::Field("routeId", &R::route_id),
      json::Field("familyId", &R::family_id, json::kOmitEmpty),
      json::Field("versionId", &R::version_id, json::kOmitEmpty),
      json::Field("provider", &R::provider, json::kOmitEmpty),
      json::Field("textPurpose", &R::text_purpose, json::kOmitEmpty),
      json::Field("textContext", &R::text_context, json::kOmitEmpty),
      json::Field("model", &R::model), json::Field("prompt", &R::prompt),
      json::Field("promptSupplements", &R::prompt_supplements, json::kOmitEmpty),
      json::Field("assetTitle", &R::asset_title, json::kOmitEmpty),
      json::Field("referenceUrls", &R::reference_urls),
      json::Field("referenceAssetIds", &R::reference_asset_ids),
      json::Field("referenceItems", &R::reference_items, json::kOmitEmpty),
      json::Field("referenceBindings", &R::reference_bindings, json::kOmitEmpty),
      json::Field("params", &R::params, json::kSortKeys),
      json::Field("sourceRefs", &R::source_refs, json::kOmitEmpty));
};

// The answer to a message request.
struct GenerationMessageResponse {
  std::string id;
  std::string role;
  std::string status;
  std::string message;
  std::string text;
  std::vector<GenerationAsset> assets;
  GenerationUsage usage;
  std::string error;
  std::string error_code;
  std::string error_type;
  bool retryable = false;

  bool operator==(const GenerationMessageResponse&) const = default;

  using M = GenerationMessageResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &M::id), json::Field("role", &M::role), json::Field("status", &M::status),
      json::Field("message", &M::message), json::Field("text", &M::text, json::kOmitEmpty),
      json::Field("assets", &M::assets), json::Field("usage", &M::usage),
      json::Field("error", &M::error, json::kOmitEmpty),
      json::Field("errorCode", &M::error_code, json::kOmitEmpty),
      json::Field("errorType", &M::error_type, json::kOmitEmpty),
      json::Field("retryable", &M::retryable, json::kOmitEmpty));
};

inline constexpr std::string_view kTextStreamEventDelta = "delta";
inline constexpr std::string_view kTextStreamEventDone = "done";
inline constexpr std::string_view kTextStreamEventError = "error";

// One server-sent event of a streamed text generation: a piece of text, or the final event
// with the final message, its status, error text and usage. A stream that cannot start sends
// one "error" event with status "failed" and the public error text.
struct GenerationTextStreamEvent {
  std::string type;  // "delta", "done" or "error"
  std::string task_id;
  std::string conversation_id;
  std::string delta;
  std::optional<GenerationMessageResponse> message;
  std::string status;
  std::string error;
  std::optional<GenerationUsage> usage;

  bool operator==(const GenerationTextStreamEvent&) const = default;

  using E = GenerationTextStreamEvent;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &E::type, json::kOmitEmpty),
                      json::Field("taskId", &E::task_id, json::kOmitEmpty),
                      json::Field("sessionId", &E::conversation_id, json::kOmitEmpty),
                      json::Field("delta", &E::delta, json::kOmitEmpty),
                      json::Field("message", &E::message, json::kOmitEmpty),
                      json::Field("status", &E::status, json::kOmitEmpty),
                      json::Field("error", &E::error, json::kOmitEmpty),
                      json::Field("usage", &E::usage, json::kOmitEmpty));
};

}  // namespace pluvo::domain::generationrecords
