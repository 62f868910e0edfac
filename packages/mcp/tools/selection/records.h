// The records of the selection tools: the options and form fields an agent asks with, and
// the one result every wait on a card answers. Input keys without omit-empty are required
// in the tool's schema. The generation intent travels as the agent wrote it and is decoded
// strictly where the card is made.
//
//   selection::AskUserSelectionInput in{.title = "接下来做什么",
//                                       .options = {{.id = "a", .label = "继续写"}}};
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

namespace pluvo::mcp::tools::selection {

using Descriptions = std::pair<std::string_view, std::string_view>;

// The id is the agent's own handle for the option and comes back unchanged when the user picks it,
// so the agent can act on it without comparing label texts.
struct SelectionOptionInput {
  std::string id;
  std::string label;
  std::string description;
  using R = SelectionOptionInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &R::id), json::Field("label", &R::label),
                      json::Field("description", &R::description, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"id", "选中时原样返回的选项 id。"},
      {"label", "选项标题。"},
      {"description", "选项的补充说明。"},
  }};
};

// Only title and options are required keys. The vector admits an empty list, so the rule of at
// least one option is stated in the description and not held by the type.
struct AskUserSelectionInput {
  std::string title;
  std::string prompt;
  std::string kind;
  // Kept as raw JSON and unset for an ordinary choice. The agent is told that only create_single
  // or create_batch is accepted here.
  std::optional<json::Value> intent;
  std::vector<SelectionOptionInput> options;
  // False is left out of the JSON, so a missing key and an explicit false mean the same.
  bool allow_custom = false;
  // Zero means the agent named no wait. The 30 to 600 range and the default of 90 are promised in
  // the description; whoever reads this member has to apply them.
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

// Here the returned handle is called value, where a selection option calls it id. The two JSON
// forms are therefore not interchangeable, though they otherwise match.
struct FormFieldOptionInput {
  std::string value;
  std::string label;
  std::string description;
  using R = FormFieldOptionInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &R::value), json::Field("label", &R::label),
                      json::Field("description", &R::description, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"value", "提交时原样返回的值。"},
  }};
};

// One record serves every field type, so members that matter to a single type are optional in the
// schema: options belongs to select, and kind must be image or video for generation_settings. The
// type is plain text here, and its list of accepted names lives in the description.
struct FormFieldInput {
  std::string id;
  std::string label;
  std::string type;
  std::string kind;
  std::string description;
  std::vector<FormFieldOptionInput> options;
  // Written under the key "default", which is a C++ keyword and cannot name a member. It is raw
  // JSON because its shape follows the field type, from a plain value to a full settings object.
  std::optional<json::Value> default_value;
  // Optional, so that a bound of 0 can be told from no bound at all.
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
  // The generation_settings wording steers the agent to send a default only when the user named a
  // model, parameters or references in this turn; otherwise the form keeps the local state and
  // preferences it would inherit.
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

// Parallels the selection input, with fields in place of options. Submitted values are keyed by
// field id, so two fields sharing an id could not be told apart in the answer.
struct AskUserFormInput {
  std::string title;
  std::string prompt;
  // The value generation_plan has an effect beyond labelling the card: by its description it turns
  // on the server's list of allowed fields.
  std::string kind;
  // Optional in the schema because other forms have no intent, yet the description demands it for
  // an image or video generation_plan. The schema alone will not catch its absence.
  std::optional<json::Value> intent;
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

// Takes up the wait on a card that an earlier ask left pending, so it needs only the selectionId
// from that answer. The timeout counts for this wait.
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

// The selectionId and status keys are written in every answer, and the others vanish when empty. A
// reader should branch on status first and then look for the member that goes with it.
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

}  // namespace pluvo::mcp::tools::selection
