// Interactive cards: the answers offered on a card (buttons, or small forms when an answer
// needs typed values), the form fields derived from an interaction's JSON Schema, the card
// JSON sent to Feishu, and the check of a submitted form against the stored form spec.
//
//   std::vector<TextField> fields = TextFields(schema);   // empty: answer in the studio
//   std::string card = FormCard(text, {Button(label, token)}, {});
//   PLUVO_ASSIGN_OR_RETURN(std::string values, FormValues(press.values, slot));
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/feishu/records.h"

namespace pluvo::service::feishu {

inline constexpr std::string_view kClosedCardText = "该确认已结束，请在 Pluvo 中查看当前状态。";

// One form field of an answer, stored in the answer slot's form spec.
struct TextField {
  std::string input_name;  // "field_<answer>_<field>", set when the card is built
  std::string name;        // the property name in the answer's values
  std::string label;
  bool required = false;
  bool array = false;  // delivered as a list of one text
  std::vector<std::string> options;

  bool operator==(const TextField&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("inputName", &TextField::input_name, json::kOmitEmpty),
      json::Field("name", &TextField::name), json::Field("label", &TextField::label),
      json::Field("required", &TextField::required),
      json::Field("array", &TextField::array, json::kOmitEmpty),
      json::Field("options", &TextField::options, json::kOmitEmpty));
};

// What an answer slot stores when its answer needs a form.
struct FormSpec {
  std::vector<TextField> fields;
  json::Raw schema;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("fields", &FormSpec::fields),
                      json::Field("schema", &FormSpec::schema, json::kOmitEmpty));
};

// One answer offered on a card (in memory only).
struct Choice {
  std::string label;
  std::string kind;  // "native", or a selection kind of the external-actions hook
  std::string request_id;
  std::string action_id;
  std::string values;  // preset JSON values, may be empty
  std::vector<TextField> fields;
  std::string schema;  // JSON Schema of the values, may be empty
};

// The form fields of a schema; empty when the schema cannot be shown as a form.
std::vector<TextField> TextFields(std::string_view schema);

nlohmann::ordered_json Button(std::string_view label, std::string_view token);
// The form of answer number index (0 to 4) around its button.
nlohmann::ordered_json FormElement(nlohmann::ordered_json button, int index, const Choice& choice);
std::string FormCard(std::string_view text, const std::vector<nlohmann::ordered_json>& buttons,
                     const std::vector<nlohmann::ordered_json>& forms);
// The card that replaces one that can no longer be answered.
std::string ClosedCard();

// The answer's values from the submitted form values and the slot's stored values; every
// malformed submission is ErrFeishuInvalid.
Result<std::string> FormValues(const std::map<std::string, json::Value>& submitted,
                               const platform::feishu::FeishuAction& slot);

}  // namespace pluvo::service::feishu
