// Event projection: following each conversation's agent session journal from its last
// seen sequence and turning final answers, run endings, interactions, permission requests
// and selections into queued text and card deliveries with their answer slots. Every id
// derives from the event, so a repeated pass queues nothing twice.
#include <chrono>
#include <set>

#include "packages/agent/errors.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuAction;
using platform::feishu::FeishuConversation;
using platform::feishu::FeishuDelivery;
using platform::feishu::FeishuInbox;

// Limits the events loaded for one conversation in a pass. The commit stores the last sequence
// handled, so the next pass goes on from there.
constexpr int kEventsPerPass = 200;
// Five choices still make a card; a sixth turns the whole message into a plain notice.
constexpr size_t kMaxCardChoices = 5;
// Counted in runes, not bytes, so Chinese text gets the same room as Latin text.
constexpr size_t kMaxCardTextRunes = 5000;
constexpr size_t kChunkRunes = 3000;
// An answer slot expires ten minutes after its card was built.
constexpr auto kActionLifetime = std::chrono::seconds(600);

constexpr std::string_view kTextTooLong = "需要确认的内容较长，请在 Pluvo 中查看完整内容并处理。";
constexpr std::string_view kTextInStudio = "此操作需要在 Pluvo 中完成。";
constexpr std::string_view kTextRunEnded = "任务已结束，完整记录可在 Pluvo 中查看。";
constexpr std::string_view kTextRunUnknown =
    "上次任务的启动状态无法确认，未自动重试。请检查 Pluvo 后重新发送。";

bool RunEndEvent(std::string_view type) {
  return type == "agent.run.completed" || type == "agent.run.failed" ||
         type == "agent.run.cancelled";
}

// Depends on its input alone, which is what lets a repeated pass arrive at the same delivery ids.
std::string Hex32(std::string_view text) { return Digest(text).substr(0, 32); }

// The text and answers of an interaction card; no answers when it must be handled in the
// studio (redacted values among them, which must never reach a chat).
void InteractionChoices(const agentcontracts::AgentInteractionPayload& in, std::string* text,
                        std::vector<Choice>* choices) {
  *text = in.title + "\n" + in.prompt;
  for (const agentcontracts::AgentInteractionDetail& d : in.details) {
    *text += "\n" + d.label + ": " + d.value;
  }
  // A literal JSON null counts as no schema; otherwise it would look like a form without usable
  // fields and force the studio.
  const std::string schema = in.input_schema.empty() || in.input_schema.text() == "null"
                                 ? std::string()
                                 : in.input_schema.text();
  const std::vector<TextField> fields =
      schema.empty() ? std::vector<TextField>{} : TextFields(schema);
  // A schema that yields no text fields cannot be shown as a form, so it goes to the studio, as do
  // interactions with a link or without actions.
  bool in_studio = in.redact_values || in.actions.empty() || !in.url.empty() ||
                   (!schema.empty() && fields.empty());
  for (const agentcontracts::AgentInteractionAction& a : in.actions) {
    Choice c{.label = a.label, .kind = "native", .request_id = in.id, .action_id = a.id};
    // Only an action that needs values carries the form; the others stay simple buttons on the
    // same card.
    if (a.requires_values) {
      if (fields.empty()) in_studio = true;
      c.fields = fields;
      c.schema = schema;
    }
    choices->push_back(std::move(c));
  }
  // One unsuitable action drops the buttons of all of them. With no choices left the message is
  // sent as plain text ending in the hint.
  if (in_studio) {
    *text += "\n" + std::string(kTextInStudio);
    choices->clear();
  }
}

}  // namespace

void Service::ProjectEvents(const Context& ctx, const platform::feishu::FeishuConfig& config) {
  if (!deps_.journal) return;
  // Only a conversation with an admitted message has a Feishu run whose events can still
  // produce messages (the commit of a run's end marks its message done), so the pass
  // follows those alone and stays short however many quiet conversations there are.
  Result<std::vector<FeishuInbox>> admitted = deps_.store->AdmittedInbox(ctx, config.account_id);
  if (!admitted.ok()) return;
  // Several admitted messages can belong to one session. It is followed once per pass, since the
  // first visit already reads the events of all its runs.
  std::set<std::string> seen;
  for (const FeishuInbox& e : *admitted) {
    if (ctx.Done()) return;
    if (!seen.insert(e.session_id).second) continue;
    Result<FeishuConversation> c = deps_.store->Conversation(ctx, e.session_id);
    if (!c.ok() || c->account_id != config.account_id) continue;
    ProjectConversation(ctx, config, *c);
  }
}

// Returning before the commit keeps the stored sequence, so the same events are read again in the
// next pass. Use it for failures that may pass; an event skipped with continue is left behind for
// good once the batch is committed.
void Service::ProjectConversation(const Context& ctx, const platform::feishu::FeishuConfig& config,
                                  const FeishuConversation& conversation) {
  Result<std::vector<agentcontracts::AgentEvent>> events =
      deps_.journal->LoadAgentEvents(ctx, conversation.project_id, conversation.session_id,
                                     conversation.last_event_sequence, kEventsPerPass);
  if (!events.ok()) return;
  // No news may also mean that the run ended without an event, which IdleCheck finds out from the
  // agent.
  if (events->empty()) {
    IdleCheck(ctx, conversation);
    return;
  }
  std::vector<FeishuDelivery> deliveries;
  std::vector<FeishuAction> actions;
  std::vector<std::string> finished;
  for (const agentcontracts::AgentEvent& ev : *events) {
    // A run without an inbox entry was not started from Feishu and is skipped. Any other store
    // error stops the batch, so that no answer is lost.
    Result<FeishuInbox> entry = deps_.store->InboxForRun(ctx, ev.run_id);
    if (!entry.ok()) {
      if (Is(entry.error(), platform::feishu::ErrFeishuNotFound)) continue;
      return;
    }
    if (ev.session_id != conversation.session_id || entry->session_id != conversation.session_id) {
      continue;
    }
    // Comes before the authorization check: a run must be marked finished and its cards closed
    // even when its sender may no longer receive messages.
    if (RunEndEvent(ev.type)) {
      finished.push_back(ev.run_id);
      if (CloseCards(ctx, conversation.session_id, ev.run_id, "")) return;
    }
    if (!Authorized(ctx, entry->sender_open_id, config, conversation)) continue;

    std::optional<agentcontracts::AgentPermissionRequest> permission;
    // Unmarshal returns an error, so the negation means success. A malformed request leaves
    // permission empty and the event is treated as having none.
    if (ev.runtime && ev.runtime->permission_request && !ev.runtime->permission_request->empty()) {
      agentcontracts::AgentPermissionRequest p;
      if (!json::Unmarshal(ev.runtime->permission_request->text(), &p)) permission = std::move(p);
    }
    // The request was answered or withdrawn elsewhere, so its cards must stop accepting answers.
    // The id comes from the runtime data or, if empty there, from the permission request.
    if (ev.runtime &&
        (ev.runtime->kind == "interactionClosed" || ev.runtime->kind == "permissionResolved")) {
      std::string request_id = ev.runtime->interaction_id;
      if (request_id.empty() && permission) request_id = permission->request_id;
      if (!request_id.empty() && CloseCards(ctx, conversation.session_id, ev.run_id, request_id)) {
        return;
      }
    }
    std::optional<agentcontracts::AgentCardPayload> card;
    if (ev.card && !ev.card->empty()) {
      agentcontracts::AgentCardPayload p;
      if (!json::Unmarshal(ev.card->text(), &p)) card = std::move(p);
    }

    std::string text;
    std::vector<Choice> choices;
    // The first matching branch decides the text. An empty phase counts as final, while a message
    // with any other phase falls through and is not sent.
    if (ev.type == "agent.message.completed" &&
        (ev.phase == "final_answer" || ev.phase == "final" || ev.phase.empty())) {
      text = ev.content.empty() ? ev.message : ev.content;
    } else if (ev.type == "agent.run.failed") {
      text = "任务执行失败，请在 Pluvo 中查看详情。";
    } else if (ev.type == "agent.run.cancelled") {
      text = "任务已停止。";
    } else if (ev.type == "agent.run.completed") {
      text = "任务已完成。";
    } else if (card && card->version == 1 && card->kind == "interaction" && card->interaction) {
      InteractionChoices(*card->interaction, &text, &choices);
    } else if (permission) {
      // A resolved permission also carries the request. It enters this branch but leaves the text
      // empty, so no second question is sent.
      if (ev.runtime->kind == "permissionRequest") {
        text = "工具权限确认";
        if (permission->tool_call && !permission->tool_call->title.empty()) {
          text += "\n" + permission->tool_call->title;
        }
        for (const agentcontracts::AgentPermissionOption& o : permission->options) {
          choices.push_back({.label = o.name,
                             .kind = "native",
                             .request_id = permission->request_id,
                             .action_id = o.option_id});
        }
      }
    } else if (card && card->version == 1 && (card->kind == "selection" || card->kind == "form")) {
      // Without the callback the user only gets a hint. If the callback fails, the whole batch is
      // left for a later pass.
      if (deps_.external_actions) {
        Result<Dependencies::ExternalCard> external = deps_.external_actions(ctx, conversation, ev);
        if (!external.ok()) return;
        text = external->text;
        choices = external->choices;
      } else {
        text = "Agent 正在等待确认，请在 Pluvo 中处理。";
      }
    }
    if (strings::TrimSpace(text).empty()) continue;
    BuildDeliveries(conversation, ev, *entry, text, choices, &deliveries, &actions);
  }
  // Takes the last sequence of the batch, skipped events included. With events 41 to 43 of which
  // only 42 gave a message, 43 is committed and 41 is not looked at again.
  deps_.store
      ->CommitEvents(ctx, conversation.session_id, events->back().sequence, std::move(deliveries),
                     actions, finished)
      .Ignore();
}

void Service::BuildDeliveries(const FeishuConversation& conversation,
                              const agentcontracts::AgentEvent& ev, const FeishuInbox& entry,
                              std::string text, std::vector<Choice> choices,
                              std::vector<FeishuDelivery>* deliveries,
                              std::vector<FeishuAction>* actions) {
  const Time now = Time::Now();
  // The root of the ids for this event: it is the card's own id, and the ids of text chunks are
  // derived from it.
  const std::string base = Hex32(conversation.session_id + "/" + std::to_string(ev.sequence));
  FeishuDelivery tmpl{.account_id = conversation.account_id,
                      .session_id = conversation.session_id,
                      .run_id = ev.run_id,
                      .chat_id = conversation.chat_id,
                      .project_id = conversation.project_id,
                      .binding_revision = conversation.binding_revision,
                      .state = "pending",
                      .retry_at = now,
                      .created_at = now};
  // A card is built only if it can show everything: at least one choice, at most five, and the
  // full text.
  if (!choices.empty() && choices.size() <= kMaxCardChoices &&
      utf8::CountRunes(text) <= kMaxCardTextRunes) {
    std::vector<nlohmann::ordered_json> buttons;
    std::vector<nlohmann::ordered_json> forms;
    for (size_t k = 0; k < choices.size(); ++k) {
      Choice& c = choices[k];
      std::string values = c.values;
      // The input names are set before the fields are both stored with the action and drawn in the
      // form, so the two agree. The second field of the first choice is "field_0_1", unique within
      // the card.
      if (!c.fields.empty()) {
        for (size_t z = 0; z < c.fields.size(); ++z) {
          c.fields[z].input_name = "field_" + std::to_string(k) + "_" + std::to_string(z);
        }
        values = json::MarshalChecked(FormSpec{.fields = c.fields, .schema = json::Raw(c.schema)})
                     .value_or("");
      }
      // The raw token goes into the button and only its digest into the stored action, so the
      // stored action alone does not reveal what a click must present.
      const std::string token = NewID() + NewID();
      // The slot is bound to the chat, the sender, the run and the binding revision as they are
      // now, which gives a later click something to be checked against.
      actions->push_back({.token_hash = Digest(token),
                          .delivery_id = base,
                          .account_id = conversation.account_id,
                          .tenant_key = conversation.tenant_key,
                          .chat_id = conversation.chat_id,
                          .sender_open_id = entry.sender_open_id,
                          .project_id = conversation.project_id,
                          .binding_revision = conversation.binding_revision,
                          .session_id = conversation.session_id,
                          .run_id = ev.run_id,
                          .kind = c.kind,
                          .request_id = c.request_id,
                          .action_id = c.action_id,
                          .values = values,
                          .expires_at = now.Add(kActionLifetime),
                          .state = "pending"});
      nlohmann::ordered_json button = Button(c.label, token);
      if (c.fields.empty()) {
        buttons.push_back(std::move(button));
      } else {
        forms.push_back(FormElement(std::move(button), static_cast<int>(k), c));
      }
    }
    FeishuDelivery card = tmpl;
    card.id = base;
    card.kind = "interactive";
    card.body = FormCard(text, buttons, forms);
    deliveries->push_back(std::move(card));
    return;
  }
  // A question that does not fit is replaced by a notice, not cut, because nobody should decide on
  // half a text.
  if (!choices.empty()) text = kTextTooLong;
  std::string_view rest = text;
  // A text of 7000 runes becomes chunks of 3000, 3000 and 1000, numbered from 0. Cutting by runes
  // keeps characters whole, while the view moves on by the chunk's size in bytes.
  for (int i = 0; !rest.empty(); ++i) {
    const std::string_view chunk = utf8::TruncateRunes(rest, kChunkRunes);
    FeishuDelivery d = tmpl;
    d.id = Hex32(base + "/" + std::to_string(i));
    d.kind = "text";
    d.body = std::string(chunk);
    deliveries->push_back(std::move(d));
    rest.remove_prefix(chunk.size());
  }
}

// Settles an active message whose conversation has no new events, so that it does not stay open
// after its run is gone.
void Service::IdleCheck(const Context& ctx, const FeishuConversation& conversation) {
  if (!deps_.agent) return;
  Result<FeishuInbox> entry = deps_.store->ActiveInbox(ctx, conversation.session_id);
  if (!entry.ok()) return;
  Result<AgentRunView> run = deps_.agent->Run(ctx, conversation.session_id, entry->run_id);
  // Only a run unknown to the agent is rejected with a notice. Other errors may pass, so the
  // message stays as it is for the next pass.
  if (!run.ok()) {
    if (Is(run.error(), pluvo::agent::ErrNotFound())) {
      Reject(ctx, kTextRunUnknown, *entry, conversation);
    }
    return;
  }
  if (!RunFinished(run->status)) return;
  // The notice comes first: if it fails, the message stays active and the next pass tries again.
  // Marked done beforehand, it would no longer be looked at and the user would hear nothing.
  if (Notice(ctx, entry->run_id, kTextRunEnded, conversation)) return;
  deps_.store->SetInboxState(ctx, entry->id, "done").Ignore();
}

}  // namespace pluvo::service::feishu
