/*
 * Turns an interaction's JSON Schema into a small chat form and turns the submitted form back into
 * the answer's JSON values. TextFields derives the fields, FormElement and FormCard render them as
 * card JSON, and FormValues later checks a press against the FormSpec stored in the slot. Both
 * directions are strict: a schema that does not fit yields no fields at all, and a submission that
 * does not fit is refused whole. The size limits below tie the two ends together, so a change to
 * one affects both what is offered and what is accepted.
 */
#include "services/server/internal/service/feishu/cards.h"

#include <algorithm>

#include "packages/agent/interaction.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/platform/feishu/errors.h"

namespace pluvo::service::feishu {
namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxFormFields = 5;
constexpr size_t kMaxFieldOptions = 20;
// Counted in code points, not bytes, so Chinese text gets the same room as Latin text.
constexpr size_t kMaxLabelRunes = 2000;
constexpr size_t kMaxInputRunes = 4000;

// One property as the form reads it; absent or null keys keep what was there, so the
// items of an array property decode over the property itself.
struct CardProperty {
  std::string type;
  std::string title;
  std::string description;
  bool write_only = false;
  // Kept undecoded until the type is known to be "array"; only then is it read over the same
  // struct.
  ordered_json items;
  std::vector<std::string> enums;
  struct OneOf {
    std::string constant;
    std::string title;
    std::string description;
  };
  std::vector<OneOf> one_of;
};

// False means only that the key holds something other than a string. An absent or null key returns
// true and leaves *out as it was, which is what lets array items inherit from their property.
bool CardString(const ordered_json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// May return false with *p half filled, so callers must drop the property on failure.
bool DecodeCardProperty(const ordered_json& raw, CardProperty* p) {
  if (raw.is_null()) return true;
  if (!raw.is_object()) return false;
  if (!CardString(raw, "type", &p->type) || !CardString(raw, "title", &p->title) ||
      !CardString(raw, "description", &p->description)) {
    return false;
  }
  if (auto it = raw.find("writeOnly"); it != raw.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    p->write_only = it->get<bool>();
  }
  if (auto it = raw.find("items"); it != raw.end()) p->items = *it;
  if (auto it = raw.find("enum"); it != raw.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    // Cleared first so that the list of an items schema replaces the property's own list instead
    // of adding to it.
    p->enums.clear();
    for (const ordered_json& v : *it) {
      if (!v.is_string()) return false;
      p->enums.push_back(v.get<std::string>());
    }
  }
  if (auto it = raw.find("oneOf"); it != raw.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    p->one_of.clear();
    for (const ordered_json& v : *it) {
      CardProperty::OneOf entry;
      // A null entry is kept with an empty constant, which TextFields then refuses.
      if (!v.is_null()) {
        if (!v.is_object() || !CardString(v, "const", &entry.constant) ||
            !CardString(v, "title", &entry.title) ||
            !CardString(v, "description", &entry.description)) {
          return false;
        }
      }
      p->one_of.push_back(std::move(entry));
    }
  }
  return true;
}

ordered_json PlainText(std::string_view text) {
  return {{"tag", "plain_text"}, {"content", std::string(text)}};
}

}  // namespace

// One property that cannot be shown empties the whole result, since a form lacking it could not
// give a complete answer.
std::vector<TextField> TextFields(std::string_view schema) {
  // With exceptions off, a syntax error gives a discarded value, tested on the next line.
  const ordered_json doc = ordered_json::parse(schema, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  std::string type;
  if (!CardString(doc, "type", &type) || type != "object") return {};
  std::vector<std::string> required;
  if (auto it = doc.find("required"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const ordered_json& r : *it) {
      if (!r.is_string()) return {};
      required.push_back(r.get<std::string>());
    }
  }
  auto props = doc.find("properties");
  if (props == doc.end() || !props->is_object() || props->empty() ||
      props->size() > kMaxFormFields) {
    return {};
  }
  std::vector<std::string> names;
  for (auto it = props->begin(); it != props->end(); ++it) names.push_back(it.key());
  // ordered_json keeps the order of the schema text; sorting makes the field order depend on the
  // names alone.
  std::sort(names.begin(), names.end());

  std::vector<TextField> fields;
  for (const std::string& name : names) {
    CardProperty p;
    if (!DecodeCardProperty(props->at(name), &p) || p.write_only) return {};
    TextField f;
    f.name = name;
    // The label is built before any items are decoded, so an array field shows its own title and
    // not that of its items.
    f.label = p.title;
    if (!p.description.empty()) f.label = p.title + "\n" + p.description;
    if (strings::TrimSpace(f.label).empty()) f.label = name;
    f.required = std::find(required.begin(), required.end(), name) != required.end();
    if (p.type == "array") {
      f.array = true;
      // Items must state their own type: if it is missing, type stays "array" and the test below
      // refuses the schema, as it does for nested arrays.
      if (!DecodeCardProperty(p.items, &p)) return {};
    }
    if (p.type != "string" || p.write_only) return {};
    f.options = p.enums;
    // Constants are added after the enum values and share their limit: 12 enum values and 9
    // constants make 21, over 20, so no form is offered.
    for (const CardProperty::OneOf& entry : p.one_of) {
      if (entry.constant.empty()) return {};
      f.options.push_back(entry.constant);
      if (!entry.description.empty()) {
        f.label += "\n" + entry.constant + "：" + entry.description;
      }
    }
    if (f.options.size() > kMaxFieldOptions || utf8::CountRunes(f.label) > kMaxLabelRunes) {
      return {};
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

ordered_json Button(std::string_view label, std::string_view token) {
  return {
      {"tag", "button"}, {"text", PlainText(label)}, {"value", {{"token", std::string(token)}}}};
}

// The letter keeps names distinct between forms on one card: index 0 gives "answer_a" and
// "submit_a", index 4 gives "answer_e" and "submit_e".
ordered_json FormElement(ordered_json button, int index, const Choice& choice) {
  const std::string letter(1, static_cast<char>('a' + index));
  ordered_json elements = ordered_json::array();
  for (const TextField& f : choice.fields) {
    if (f.options.empty()) {
      elements.push_back({{"tag", "input"},
                          {"name", f.input_name},
                          {"required", f.required},
                          {"max_length", kMaxInputRunes},
                          {"label", PlainText(f.label)}});
      continue;
    }
    ordered_json options = ordered_json::array();
    for (const std::string& o : f.options)
      options.push_back({{"text", PlainText(o)}, {"value", o}});
    elements.push_back({{"tag", "select_static"},
                        {"name", f.input_name},
                        {"required", f.required},
                        {"label", PlainText(f.label)},
                        {"options", std::move(options)}});
  }
  // The button keeps the value it came with, so submitting the form still carries its token.
  button["action_type"] = "form_submit";
  button["name"] = "submit_" + letter;
  elements.push_back(std::move(button));
  return {{"tag", "form"}, {"name", "answer_" + letter}, {"elements", std::move(elements)}};
}

std::string FormCard(std::string_view text, const std::vector<ordered_json>& buttons,
                     const std::vector<ordered_json>& forms) {
  ordered_json elements = ordered_json::array();
  elements.push_back({{"tag", "div"}, {"text", PlainText(text)}});
  if (!buttons.empty()) elements.push_back({{"tag", "action"}, {"actions", buttons}});
  for (const ordered_json& f : forms) elements.push_back(f);
  ordered_json card = {{"config", {{"wide_screen_mode", true}, {"update_multi", true}}},
                       {"elements", std::move(elements)}};
  // The replace handler substitutes invalid UTF-8; the default one would throw.
  return card.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ClosedCard() { return FormCard(kClosedCardText, {}, {}); }

Result<std::string> FormValues(const std::map<std::string, json::Value>& submitted,
                               const platform::feishu::FeishuAction& slot) {
  FormSpec spec;
  // Without a usable form spec the slot's stored values are themselves the answer, and a press
  // that brings form values along is refused.
  if (slot.values.empty() || json::Unmarshal(slot.values, &spec) || spec.fields.empty()) {
    if (submitted.empty()) return slot.values;
    return platform::feishu::ErrFeishuInvalid;
  }
  if (submitted.size() > spec.fields.size()) return platform::feishu::ErrFeishuInvalid;
  ordered_json result = ordered_json::object();
  std::vector<std::string> keys;
  for (const TextField& f : spec.fields) {
    const std::string key = f.input_name.empty() ? f.name : f.input_name;
    keys.push_back(key);
    auto it = submitted.find(key);
    // A missing optional field is left out of the result, but one sent as null or as a non-string
    // is refused below.
    if (it == submitted.end() && !f.required) continue;
    if (it == submitted.end() || it->second.is_null() || !it->second.get().is_string()) {
      return platform::feishu::ErrFeishuInvalid;
    }
    const std::string text = it->second.get().get<std::string>();
    if (!utf8::Valid(text) || utf8::CountRunes(text) > kMaxInputRunes) {
      return platform::feishu::ErrFeishuInvalid;
    }
    // Trimming serves only this test; the text is stored with its spaces.
    if (f.required && strings::TrimSpace(text).empty()) return platform::feishu::ErrFeishuInvalid;
    if (!f.options.empty() &&
        std::find(f.options.begin(), f.options.end(), text) == f.options.end()) {
      return platform::feishu::ErrFeishuInvalid;
    }
    if (f.array) {
      result[f.name] = ordered_json::array({text});
    } else {
      result[f.name] = text;
    }
  }
  // The size check above cannot catch this: with two fields, one optional and left out, an unknown
  // key still makes a count of two.
  for (const auto& [key, value] : submitted) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return platform::feishu::ErrFeishuInvalid;
    }
  }
  const std::string encoded = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // The field checks cover only what a form can express, so the encoded answer is also validated
  // against the full schema. The request is rebuilt from the slot just for this, and the
  // validator's own message is replaced by ErrFeishuInvalid.
  if (!spec.schema.empty()) {
    pluvo::agent::InteractionRequest request;
    request.id = pluvo::agent::InteractionID(slot.request_id);
    request.actions.push_back({.id = slot.action_id, .requires_values = true});
    request.input_schema = spec.schema.text();
    pluvo::agent::InteractionResponse answer;
    answer.interaction_id = pluvo::agent::InteractionID(slot.request_id);
    answer.action_id = slot.action_id;
    answer.values = encoded;
    if (request.ValidateResponse(answer, Time::Now())) return platform::feishu::ErrFeishuInvalid;
  }
  return encoded;
}

}  // namespace pluvo::service::feishu
