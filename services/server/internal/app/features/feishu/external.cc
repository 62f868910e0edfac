// The studio's selection cards as a Feishu chat shows and answers them.
#include "services/server/internal/app/features/feishu/external.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::app::feishumodule {
namespace {

// Sent in place of choices when the chat cannot answer a card, alone or under the card's title.
constexpr std::string_view kFeishuWaitingText =
    "Agent 正在等待确认，请在 Pluvo 中查看完整内容并处理。";

// These are the same three kinds that FeishuExternalActions puts on its choices; a press of
// another kind does not belong to a selection card.
bool FeishuSelectionKind(std::string_view kind) {
  return kind == "selection" || kind == "selection_form" || kind == "selection_custom";
}

// A missing key and a value that is not a string both give an empty string: a number under "type"
// reads the same as no type.
std::string FeishuJSONText(const nlohmann::ordered_json& field, const char* key) {
  const auto it = field.find(key);
  return it != field.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Ends in one of three ways: an empty card when nothing here concerns this chat, text alone when
// the user must go to the studio, or text with choices. Only a failed store read is an error.
Result<service::feishu::Dependencies::ExternalCard> FeishuExternalActions(
    const service::selections::SelectionStore& selections, const Context& ctx,
    const platform::feishu::FeishuConversation& conversation,
    const service::agentcontracts::AgentEvent& event) {
  using Card = service::feishu::Dependencies::ExternalCard;
  const std::string waiting(kFeishuWaitingText);
  if (!event.card) return Card{};
  service::agentcontracts::AgentCardPayload card;
  // Unmarshal gives a true value on failure, so a malformed payload ends here like a legacy one or
  // one of another version.
  if (json::Unmarshal(event.card->text(), &card) || card.version != 1 || card.kind == "legacy") {
    return Card{};
  }
  // A form without its payload falls through to the next line and shows the waiting text with no
  // title.
  if (card.kind == "form" && card.form) return Card{.text = card.form->title + "\n" + waiting};
  if (card.kind != "selection" || !card.selection) return Card{.text = waiting};
  const service::agentcontracts::AgentSelectionCardContext& named = *card.selection;
  // The ids inside the payload must agree with the conversation and the event before the store is
  // asked.
  if (named.project_id != conversation.project_id || named.session_id != conversation.session_id ||
      named.run_id != event.run_id) {
    return Card{};
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, conversation.project_id, named.id));
  // The payload is a snapshot, so the stored record decides: a card already answered is no longer
  // pending and shows nothing.
  if (!record || record->session_id != conversation.session_id || record->run_id != event.run_id ||
      record->status != "pending") {
    return Card{};
  }
  // Kept apart from the card built below, so that giving up halfway drops the choices gathered so
  // far.
  const Card title_only{.text = record->title + "\n" + waiting};
  // ResolveFeishuExternal refuses records with a kind, so no choices are offered for them.
  if (!record->kind.empty()) return title_only;

  Card out{.text = record->title + "\n" + record->prompt};
  for (const service::selections::Option& option : record->options) {
    out.text += "\n" + option.label;
    // An option labelled A with description B becomes the line "A：B"; without a description it is
    // just "A".
    if (!option.description.empty()) out.text += "：" + option.description;
    out.choices.push_back({.label = option.label,
                           .kind = "selection",
                           .request_id = record->id,
                           .action_id = option.id});
  }
  if (!record->fields.empty()) {
    // Five fields still make a form; a sixth sends the user to the studio, and the options
    // collected above are not shown either.
    if (record->fields.size() > 5) return title_only;
    std::vector<service::feishu::TextField> fields;
    for (const json::Value& value : record->fields) {
      const nlohmann::ordered_json& field = value.get();
      // One field that is not plain text gives up the whole card, since a form lacking that field
      // could not be answered in full.
      if (!field.is_object() || FeishuJSONText(field, "type") != "text" ||
          !FeishuJSONText(field, "kind").empty()) {
        return title_only;
      }
      // Only a JSON true makes the field required; an absent value or the string "true" does not.
      const auto required = field.find("required");
      fields.push_back(
          {.name = FeishuJSONText(field, "id"),
           .label = FeishuJSONText(field, "label") + "\n" + FeishuJSONText(field, "description"),
           .required = required != field.end() && required->is_boolean() && required->get<bool>()});
    }
    out.choices.push_back({.label = "提交回答",
                           .kind = "selection_form",
                           .request_id = record->id,
                           .action_id = "submit",
                           .fields = std::move(fields)});
  }
  if (record->allow_custom) {
    // The field name customText must stay the same as the key ResolveFeishuExternal reads.
    out.choices.push_back(
        {.label = "提交自定义回答",
         .kind = "selection_custom",
         .request_id = record->id,
         .action_id = "submit",
         .fields = {{.name = "customText", .label = "自定义回答", .required = true}}});
  }
  return out;
}

// Repeats the ownership and pending tests at the moment of the press, because the card may have
// been decided since the chat showed it. A foreign kind is invalid; a record that no longer fits
// is a conflict.
Error ResolveFeishuExternal(const service::selections::SelectionStore& selections,
                            const Context& ctx, const platform::feishu::FeishuAction& action) {
  if (!FeishuSelectionKind(action.kind)) return platform::feishu::ErrFeishuInvalid;
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, action.project_id, action.request_id));
  if (!record || record->session_id != action.session_id || record->run_id != action.run_id ||
      record->status != "pending" || !record->kind.empty()) {
    return platform::feishu::ErrFeishuConflict;
  }
  service::selections::DecisionRequest decision;
  // Only a plain selection uses action_id as the answer; the two form kinds carry theirs in
  // values.
  if (action.kind == "selection") {
    decision.option_id = action.action_id;
  } else {
    // With exceptions off, bad JSON gives a discarded value, which is not an object. Broken text
    // and a valid array such as [1] therefore both end as invalid.
    nlohmann::ordered_json values =
        nlohmann::ordered_json::parse(action.values, nullptr, /*allow_exceptions=*/false);
    if (!values.is_object()) return platform::feishu::ErrFeishuInvalid;
    if (action.kind == "selection_custom") {
      // A missing customText reaches Decide as an empty string.
      decision.custom_text = FeishuJSONText(values, "customText");
    } else {
      decision.values = json::Value(std::move(values));
    }
  }
  return selections.Decide(ctx, action.project_id, action.request_id, decision).error();
}

// A failed store read is an error and not false, so callers can tell "no longer waiting" from
// "unknown". The record's kind is not looked at here.
Result<bool> FeishuExternalPending(const service::selections::SelectionStore& selections,
                                   const Context& ctx,
                                   const platform::feishu::FeishuAction& action) {
  if (!FeishuSelectionKind(action.kind)) return false;
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, action.project_id, action.request_id));
  return record && record->session_id == action.session_id && record->run_id == action.run_id &&
         record->status == "pending";
}

}  // namespace pluvo::app::feishumodule
