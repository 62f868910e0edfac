// The MCP records of the generation tools: what generate_media and generate_media_batch take
// and answer. Members are written in declared order; omit-empty members are optional in the
// input schema, every other member is required. The same records, put in canonical form,
// are what a confirmed plan is compared against byte for byte.
//
// The parts a tool call shares with the generation service's own request and answer are the
// domain records themselves. The tool keeps its own forms where its wire differs: the input
// names a confirmation and a scope and requires less, a notification target requires its
// kind, an answer's asset leaves out the display metadata and its asset list is null when
// the service returned none.
//
//   GenerationMessageInput in{.kind = "image", .prompt = "a cat"};
//   Result<std::string> text = json::MarshalChecked(in);   // {"kind":"image","prompt":"a cat"}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::mcpservers::generationtools {

using domain::generationrecords::ContentSourceRef;
using domain::generationrecords::GenerationDocumentContext;
using domain::generationrecords::GenerationNotificationSectionTarget;
using domain::generationrecords::GenerationReferenceBinding;
using domain::generationrecords::GenerationReferenceItem;
using domain::generationrecords::GenerationUsage;
using GenerationPromptSupplementInput =
    domain::generationrecords::GenerationPromptSupplementRequest;
// Model parameters; nested object keys are written sorted.
using domain::generationrecords::GenerationParams;

// Unlike the service's target, the kind is required.
using GenerationNotificationTarget = domain::generationrecords::BasicGenerationNotificationTarget<
    0, GenerationNotificationSectionTarget>;

// The input of generate_media, and the request of each batch item.
struct GenerationMessageInput {
  std::vector<GenerationReferenceItem> reference_items;
  std::vector<ContentSourceRef> source_refs;
  bool skip_default_selection = false;
  std::string confirmation_selection_id;
  std::string kind;
  std::string session_id;
  std::string scope_id;
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::optional<GenerationDocumentContext> document_context;
  std::string capability_id;
  std::string resource_type;
  std::optional<GenerationNotificationTarget> notification_target;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string prompt;
  std::vector<GenerationPromptSupplementInput> prompt_supplements;
  std::string asset_title;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationReferenceBinding> reference_bindings;
  GenerationParams params;

  using M = GenerationMessageInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("referenceItems", &M::reference_items, json::kOmitEmpty),
      json::Field("sourceRefs", &M::source_refs, json::kOmitEmpty),
      json::Field("skipDefaultSelection", &M::skip_default_selection, json::kOmitEmpty),
      json::Field("confirmationSelectionId", &M::confirmation_selection_id, json::kOmitEmpty),
      json::Field("kind", &M::kind, json::kOmitEmpty),
      json::Field("sessionId", &M::session_id, json::kOmitEmpty),
      json::Field("scopeId", &M::scope_id, json::kOmitEmpty),
      json::Field("projectId", &M::project_id, json::kOmitEmpty),
      json::Field("documentId", &M::document_id, json::kOmitEmpty),
      json::Field("sectionId", &M::section_id, json::kOmitEmpty),
      json::Field("documentContext", &M::document_context, json::kOmitEmpty),
      json::Field("capabilityId", &M::capability_id, json::kOmitEmpty),
      json::Field("resourceType", &M::resource_type, json::kOmitEmpty),
      json::Field("notificationTarget", &M::notification_target, json::kOmitEmpty),
      json::Field("routeId", &M::route_id, json::kOmitEmpty),
      json::Field("familyId", &M::family_id, json::kOmitEmpty),
      json::Field("versionId", &M::version_id, json::kOmitEmpty),
      json::Field("provider", &M::provider, json::kOmitEmpty),
      json::Field("model", &M::model, json::kOmitEmpty), json::Field("prompt", &M::prompt),
      json::Field("promptSupplements", &M::prompt_supplements, json::kOmitEmpty),
      json::Field("assetTitle", &M::asset_title, json::kOmitEmpty),
      json::Field("referenceUrls", &M::reference_urls, json::kOmitEmpty),
      json::Field("referenceAssetIds", &M::reference_asset_ids, json::kOmitEmpty),
      json::Field("referenceBindings", &M::reference_bindings, json::kOmitEmpty),
      json::Field("params", &M::params, json::kOmitEmpty | json::kSortKeys));

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kJsonDescriptions =
      {{
          {"confirmationSelectionId",
           "提交参数表单后返回的 selectionId；Agent 的图片和视频请求必填。"},
          {"kind", "image、video、audio 或 text；默认 image。"},
          {"projectId", "项目 ID；项目范围的服务可以省略。"},
          {"resourceType",
           "可选的目标资源类型（character、scene、prop、storyboard）；带 documentContext "
           "时由服务按目标文档类型决定。"},
          {"routeId", "模型路由 ID；Agent 的图片和视频请求必须等于已确认的路由。"},
          {"prompt", "生成提示词。"},
          {"promptSupplements",
           "可选的技能包快照，按顺序追加在基础提示词之后；服务会去掉空项、去重后拼接。"},
          {"referenceAssetIds", "参考素材 ID。"},
          {"params", "模型参数。"},
      }};
};

struct GenerationBatchItemInput {
  std::string id;
  GenerationMessageInput request;
  using I = GenerationBatchItemInput;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &I::id, json::kOmitEmpty),
                                                      json::Field("request", &I::request));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kJsonDescriptions =
      {{
          {"id", "条目 ID，用于在结果中对应；省略时按顺序生成。"},
          {"request", "与 generate_media 相同的请求字段。"},
      }};
};

// The input of generate_media_batch.
struct GenerationBatchInput {
  std::string confirmation_selection_id;
  std::string kind;
  std::string session_id;
  std::string conversation_title;
  std::string project_id;
  std::string scope_id;
  std::vector<GenerationBatchItemInput> items;
  using B = GenerationBatchInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("confirmationSelectionId", &B::confirmation_selection_id, json::kOmitEmpty),
      json::Field("kind", &B::kind, json::kOmitEmpty),
      json::Field("sessionId", &B::session_id, json::kOmitEmpty),
      json::Field("conversationTitle", &B::conversation_title, json::kOmitEmpty),
      json::Field("projectId", &B::project_id, json::kOmitEmpty),
      json::Field("scopeId", &B::scope_id, json::kOmitEmpty), json::Field("items", &B::items));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kJsonDescriptions =
      {{
          {"confirmationSelectionId",
           "整批唯一的确认 selectionId；Agent 的图片和视频批次必填，条目不得自带确认 ID。"},
          {"kind", "整批共用的类型；提供 sessionId 时必填。"},
          {"sessionId", "共用的生成会话。"},
          {"conversationTitle", "创建共用会话时的名称。"},
          {"scopeId", "条目的默认会话范围。"},
          {"items", "生成条目，结果按输入顺序返回。"},
      }};
};

// An output as the tools answer it: the service's asset without its display metadata, which
// it still holds but does not write or read.
struct GenerationAsset : domain::generationrecords::GenerationAsset {
  static constexpr auto kJsonFields = std::tuple_cat(kMediaFields, kSlotFields);
};

// The answer of generate_media. assets is null when the service returned none.
struct GenerationMessageOutput {
  std::string id;
  std::string role;
  std::string status;
  std::string message;
  std::string text;
  std::optional<std::vector<GenerationAsset>> assets;
  GenerationUsage usage;
  std::string error;
  std::string error_code;
  std::string error_type;
  bool retryable = false;
  bool operator==(const GenerationMessageOutput&) const = default;
  using O = GenerationMessageOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &O::id), json::Field("role", &O::role), json::Field("status", &O::status),
      json::Field("message", &O::message), json::Field("text", &O::text, json::kOmitEmpty),
      json::Field("assets", &O::assets), json::Field("usage", &O::usage),
      json::Field("error", &O::error, json::kOmitEmpty),
      json::Field("errorCode", &O::error_code, json::kOmitEmpty),
      json::Field("errorType", &O::error_type, json::kOmitEmpty),
      json::Field("retryable", &O::retryable, json::kOmitEmpty));
};

using GenerationBatchItemOutput = domain::generationrecords::GenerationBatchItemResponse;
// The answer of generate_media_batch.
using GenerationBatchOutput = domain::generationrecords::GenerationBatchResponse;

}  // namespace pluvo::mcpservers::generationtools
