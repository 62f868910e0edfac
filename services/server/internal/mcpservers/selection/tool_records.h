// The records of the selection tools: the options and form fields an agent asks with, and
// the one result every wait on a card answers. Input keys without omit-empty are required
// in the tool's schema. An input that is the card's own record adds only the descriptions
// the agent reads.
//
//   AskUserSelectionInput in;
//   PLUVO_TRY(json::UnmarshalComplete(R"({"title":"接下来做什么","options":[]})", &in));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "services/server/internal/service/selections/records.h"

namespace pluvo::mcpservers::selection {

using Descriptions = std::pair<std::string_view, std::string_view>;

struct SelectionOptionInput : service::selections::Option {
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"id", "选中时原样返回的选项 id。"},
      {"label", "选项标题。"},
      {"description", "选项的补充说明。"},
  }};
};

// The generation intent as the agent writes it: the card's intent item, every key the card
// does not treat as optional required in the schema, nested objects too. The card decodes
// and checks it again.
struct GenerationPlanIntentItemInput : service::selections::GenerationPlanIntentItem {
  static constexpr std::array<Descriptions, 13> kJsonDescriptions = {{
      {"id", "条目 id，在这一批里稳定且唯一。"},
      {"kind", "image 或 video。"},
      {"prompt", "用户确认的基础提示词。"},
      {"sessionId", "生成会话 id，与真实生成请求的 sessionId 一致。"},
      {"scopeId", "会话作用域。"},
      {"documentId", "来源或目标文档。"},
      {"sectionId", "来源或目标章节。"},
      {"documentContext", "任务所属的文档上下文。"},
      {"resourceType", "目标资源类型。"},
      {"referenceAssetIds", "与条目绑定的参考素材。"},
      {"notificationTarget", "生成完成后通知的位置。"},
      {"assetTitle", "素材标题。"},
      {"capabilityId", "能力 id。"},
  }};
};

// The card's intent with described items; its items hold the input form, so it is a record
// of its own.
struct GenerationPlanIntentInput {
  int64_t version = 0;
  std::string operation;
  std::string conversation_title;
  std::vector<GenerationPlanIntentItemInput> items;
  using R = GenerationPlanIntentInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &R::version), json::Field("operation", &R::operation),
                      json::Field("conversationTitle", &R::conversation_title, json::kOmitEmpty),
                      json::Field("items", &R::items));
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"version", "这一版必须为 1。"},
      {"operation", "create_single 或 create_batch。"},
      {"items", "有序条目；create_single 恰好一个，create_batch 最多 50 个。"},
  }};
};

struct AskUserSelectionInput {
  std::string title;
  std::string prompt;
  std::string kind;
  std::optional<GenerationPlanIntentInput> intent;
  std::vector<SelectionOptionInput> options;
  bool allow_custom = false;
  int64_t timeout_seconds = 0;
  using R = AskUserSelectionInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &R::title), json::Field("prompt", &R::prompt, json::kOmitEmpty),
      json::Field("kind", &R::kind, json::kOmitEmpty),
      json::Field("intent", &R::intent, json::kOmitEmpty), json::Field("options", &R::options),
      json::Field("allowCustom", &R::allow_custom, json::kOmitEmpty),
      json::Field("timeoutSeconds", &R::timeout_seconds, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 7> kJsonDescriptions = {{
      {"title", "卡片标题，例如“接下来做什么”。"},
      {"prompt", "给用户的补充说明。"},
      {"kind", "文字选择的类型标记，例如 next_step。"},
      {"intent",
       "与选择绑定的不可变生成意图；只能是 create_single 或 create_batch；普通选择不要传。"},
      {"options", "至少一个选项，建议 4 到 8 个。"},
      {"allowCustom", "是否允许用户用自己的话回答。"},
      {"timeoutSeconds",
       "在页面上等待的秒数，限制在 30 到 600，默认 90；到时未决定返回 expired，卡片立即作废。"},
  }};
};

struct FormFieldOptionInput : service::selections::FormFieldOption {
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"value", "提交时原样返回的值。"},
  }};
};

// A form field as the agent writes it. Its options are described and its default may be
// absent, so it is a record of its own beside the card's field.
struct FormFieldInput {
  std::string id;
  std::string label;
  std::string type;
  std::string kind;
  std::string description;
  std::vector<FormFieldOptionInput> options;
  std::optional<json::Value> default_value;
  std::optional<double> min;
  std::optional<double> max;
  std::string unit;
  bool required = false;
  using R = FormFieldInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("label", &R::label), json::Field("type", &R::type),
      json::Field("kind", &R::kind, json::kOmitEmpty),
      json::Field("description", &R::description, json::kOmitEmpty),
      json::Field("options", &R::options, json::kOmitEmpty),
      json::Field("default", &R::default_value, json::kOmitEmpty),
      json::Field("min", &R::min, json::kOmitEmpty), json::Field("max", &R::max, json::kOmitEmpty),
      json::Field("unit", &R::unit, json::kOmitEmpty),
      json::Field("required", &R::required, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"id", "提交的值以它为键。"},
      {"type",
       "select、toggle、number、text、generation_settings 或 images；图片或视频的 "
       "generation_plan 只有一个 generation_settings 字段，提交完整设置快照 {kind, routeId, "
       "label, params, referenceAssetIds, promptSupplements}。"},
      {"kind", "generation_settings 需要 image 或 video。"},
      {"options", "select 的可选值。"},
      {"default",
       "普通字段可以按上下文预填；generation_settings 只有在用户本轮指定了模型、路由参数或参考"
       "素材时才给出完整默认值，否则不要传，让表单继承与批量生成表单相同的本地状态和偏好。"},
  }};
};

struct AskUserFormInput {
  std::string title;
  std::string prompt;
  std::string kind;
  std::optional<GenerationPlanIntentInput> intent;
  std::vector<FormFieldInput> fields;
  std::string submit_label;
  int64_t timeout_seconds = 0;
  using R = AskUserFormInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &R::title), json::Field("prompt", &R::prompt, json::kOmitEmpty),
      json::Field("kind", &R::kind, json::kOmitEmpty),
      json::Field("intent", &R::intent, json::kOmitEmpty), json::Field("fields", &R::fields),
      json::Field("submitLabel", &R::submit_label, json::kOmitEmpty),
      json::Field("timeoutSeconds", &R::timeout_seconds, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 6> kJsonDescriptions = {{
      {"title", "表单卡片标题，例如“确认生成参数”。"},
      {"kind", "表单类型标记；生成参数确认必须用 generation_plan，它会启用服务器的字段白名单。"},
      {"intent", "图片或视频创作的 generation_plan 确认必填；绑定这一个条目或完整有序的一批。"},
      {"fields",
       "至少一个字段；图片或视频的 generation_plan 只有一个必填的 generation_settings 字段，"
       "kind 为 image 或 video。"},
      {"submitLabel", "提交按钮的文字，默认“确认”。"},
      {"timeoutSeconds", "等待秒数，限制在 30 到 600，默认 90；到时未提交返回 expired。"},
  }};
};

struct AwaitUserSelectionInput {
  std::string selection_id;
  int64_t timeout_seconds = 0;
  using R = AwaitUserSelectionInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("selectionId", &R::selection_id),
                      json::Field("timeoutSeconds", &R::timeout_seconds, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"selectionId",
       "之前 ask_user_selection 或 ask_user_form 返回的、仍在等待中的卡片 selectionId。"},
      {"timeoutSeconds", "本次等待的秒数，限制在 30 到 600，默认 90。"},
  }};
};

struct AskUserSelectionOutput {
  std::string expires_at;
  std::string selection_id;
  std::string status;  // selected, submitted, custom, cancelled or expired
  std::string option_id;
  std::string custom_text;
  std::optional<json::Value> values;
  using R = AskUserSelectionOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("expiresAt", &R::expires_at, json::kOmitEmpty),
      json::Field("selectionId", &R::selection_id), json::Field("status", &R::status),
      json::Field("optionId", &R::option_id, json::kOmitEmpty),
      json::Field("customText", &R::custom_text, json::kOmitEmpty),
      json::Field("values", &R::values, json::kOmitEmpty));
};

}  // namespace pluvo::mcpservers::selection
