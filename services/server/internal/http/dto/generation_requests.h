// The bodies of generation messages and batches as the web client sends them. They are kept
// apart from the domain requests, which carry fields only the server fills; ToDomain copies
// every field unchanged, and the checks and defaults happen behind the routes.
//
//   PLUVO_ASSIGN_OR_RETURN(dto::GenerationMessageRequest body,
//                          request::DecodeJSON<dto::GenerationMessageRequest>(req));
//   domain::generation::GenerationMessageRequest message = body.ToDomain();
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generation/batch_bodies.h"
#include "services/server/internal/domain/generation/message_records.h"
#include "services/server/internal/domain/generation/notification_bodies.h"
#include "services/server/internal/domain/generation/task_records.h"

namespace pluvo::http::dto {

// Any key may be missing from a body, which leaves its field empty.
struct GenerationMessageRequest {
  std::string kind;
  std::string conversation_id;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string source_section_version_id;
  std::optional<domain::generation::GenerationDocumentContext> document_context;
  std::string capability_id;
  std::string resource_type;
  bool skip_default_selection = false;
  std::optional<domain::generation::GenerationNotificationTarget> notification_target;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string text_purpose;
  std::optional<domain::generation::GenerationTextContext> text_context;
  std::string model;
  std::string prompt;
  std::vector<domain::generation::GenerationPromptSupplementRequest> prompt_supplements;
  std::string asset_title;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  std::vector<domain::generation::GenerationReferenceItem> reference_items;
  std::vector<domain::generation::GenerationReferenceBinding> reference_bindings;
  domain::generation::GenerationParams params;
  std::vector<domain::generation::ContentSourceRef> source_refs;

  // The domain request; its batch position, scope, project name and resolved texts stay
  // empty for the server to fill.
  [[nodiscard]] domain::generation::GenerationMessageRequest ToDomain() const;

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

struct GenerationBatchItemRequest {
  std::string id;  // the client's id of the item
  GenerationMessageRequest request;

  // The domain item, with no preflight error yet.
  [[nodiscard]] domain::generation::GenerationBatchItemRequest ToDomain() const;

  using I = GenerationBatchItemRequest;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &I::id, json::kOmitEmpty),
                                                      json::Field("request", &I::request));
};

struct GenerationBatchRequest {
  std::string kind;
  std::string conversation_id;
  std::string conversation_title;
  std::string project_id;
  std::string scope_id;
  std::vector<GenerationBatchItemRequest> items;

  // The domain batch, items in their order. The batch's kind, conversation and project are
  // not copied into the items: the batch service decides how they apply.
  [[nodiscard]] domain::generation::GenerationBatchRequest ToDomain() const;

  using B = GenerationBatchRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &B::kind, json::kOmitEmpty),
      json::Field("sessionId", &B::conversation_id, json::kOmitEmpty),
      json::Field("conversationTitle", &B::conversation_title, json::kOmitEmpty),
      json::Field("projectId", &B::project_id, json::kOmitEmpty),
      json::Field("scopeId", &B::scope_id, json::kOmitEmpty), json::Field("items", &B::items));
};

}  // namespace pluvo::http::dto
