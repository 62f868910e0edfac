/*
 * Folds agent events into one conversation record per run and turns those records into the cleaned
 * message list a client sees. An event is filtered by type, matched to its run's record, which is
 * made on first sight, and then applied as a user message, a piece of streamed text, a completed
 * answer or a run ending. The record's streaming_message_id ties successive pieces to the message
 * they extend, so events must be applied in journal order. Cleaning works on lists passed by value
 * and fills in defaults.
 */
#include "services/server/internal/service/chat/chat_projection.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/chat/stored_values.h"

namespace pluvo::service::chat {
namespace {

std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Blankness is judged on trimmed text, but the chosen value comes back untrimmed, so content keeps
// its spacing: "  " and " hi" give " hi". The second value is returned even when it is blank too.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  return Trim(a).empty() ? std::string(b) : std::string(a);
}

// Prefers ids that come out the same when a journal is projected again: with prefix "user", event
// id "e7" gives "user-e7", and no id with sequence 12 gives "user-event-12". Only an event with
// neither gets a random id, which differs on each projection.
std::string MessageID(std::string_view prefix, const agentcontracts::AgentEvent& event) {
  if (!Trim(event.id).empty()) return std::string(prefix) + "-" + event.id;
  if (event.sequence > 0) return std::string(prefix) + "-event-" + std::to_string(event.sequence);
  return platform::id::MustRandomID(prefix);
}

// Turn and item ids are set once and then kept, while a later non-empty phase replaces the earlier
// one. message.id must be set before this call, because it stands in for a missing item id.
void ApplySemantics(AgentChatMessageRecord& message, const agentcontracts::AgentEvent& event) {
  if (message.turn_id.empty()) message.turn_id = event.turn_id;
  if (message.item_id.empty()) message.item_id = FirstNonBlank(event.item_id, message.id);
  if (!event.phase.empty()) message.phase = event.phase;
}

// The event's object-valued metadata, key by key; anything else carries none.
std::map<std::string, json::Raw> MetadataOf(const agentcontracts::AgentEvent& event) {
  std::map<std::string, json::Raw> out;
  if (event.metadata && !event.metadata->empty()) {
    // A failed decode may have filled part of the map, so it is emptied rather than kept half
    // read.
    if (json::Unmarshal(event.metadata->text(), &out)) out.clear();
  }
  return out;
}

// Finds or creates the record for the event's run; a blank run id gives null and the event is
// dropped. The pointer refers into the map and stays valid while other runs are added.
AgentConversationRecord* Conversation(AgentConversations& conversations,
                                      const agentcontracts::AgentEvent& event) {
  const std::string key = Trim(event.run_id);
  if (key.empty()) return nullptr;
  AgentConversationRecord& record = conversations[key];
  // operator[] has just made an empty record if the key was new, so an empty run_id marks first
  // sight and the defaults are set once.
  if (record.run_id.empty()) {
    record.run_id = key;
    record.name = "Quorvel Pluvo Agent";
    record.status = "running";
    record.created_at = FirstNonBlank(event.created_at, platform::timestamp::NowRFC3339Nano());
    record.updated_at = record.created_at;
  }
  return &record;
}

// Marks the open message complete and forgets its id, so a later delta without an item id starts a
// new message instead of extending this one.
void CloseStreaming(AgentConversationRecord& c) {
  if (c.streaming_message_id.empty()) return;
  for (AgentChatMessageRecord& m : c.messages) {
    if (m.id == c.streaming_message_id) {
      m.status = "complete";
      break;
    }
  }
  c.streaming_message_id.clear();
}

// The assistant message a delta or completion continues: the streaming one without an
// item id, else the newest assistant message of that item (and turn, when both have one).
AgentChatMessageRecord* Target(AgentConversationRecord& c,
                               const agentcontracts::AgentEvent& event) {
  const std::string item = Trim(event.item_id);
  // Searching from the back finds the newest match first, which matters when an item id occurs in
  // more than one message.
  for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
    if (item.empty()) {
      if (it->id == c.streaming_message_id) return &*it;
      continue;
    }
    if (it->role == "assistant" && it->kind == "message" && it->item_id == item &&
        (event.turn_id.empty() || it->turn_id.empty() || it->turn_id == event.turn_id)) {
      return &*it;
    }
  }
  return nullptr;
}

void UserMessage(AgentConversationRecord& c, const agentcontracts::AgentEvent& event) {
  // The first non-empty user message of the run becomes its prompt; later ones are only added to
  // the list.
  if (c.prompt.empty()) c.prompt = event.message;
  AgentChatMessageRecord m{.id = MessageID("user", event),
                           .role = "user",
                           .content = event.message,
                           .kind = "message",
                           .created_at = event.created_at,
                           .status = "complete",
                           .metadata = MetadataOf(event)};
  ApplySemantics(m, event);
  c.messages.push_back(std::move(m));
  c.updated_at = event.created_at;
}

void AssistantDelta(AgentConversationRecord& c, const agentcontracts::AgentEvent& event) {
  if (event.delta.empty()) return;
  c.status = "running";
  // Text is appended to the message found: deltas "Hel" and "lo" leave one message "Hello". Its id
  // becomes the streaming id, so a following delta without an item id continues it.
  if (AgentChatMessageRecord* target = Target(c, event)) {
    target->content += event.delta;
    target->status = "streaming";
    ApplySemantics(*target, event);
    c.streaming_message_id = target->id;
    return;
  }
  CloseStreaming(c);
  AgentChatMessageRecord m{.id = MessageID("assistant-stream", event),
                           .role = "assistant",
                           .content = event.delta,
                           .kind = "message",
                           .created_at = event.created_at,
                           .status = "streaming"};
  ApplySemantics(m, event);
  // The id must be copied before the next line moves the message away.
  c.streaming_message_id = m.id;
  c.messages.push_back(std::move(m));
}

void AssistantCompleted(AgentConversationRecord& c, const agentcontracts::AgentEvent& event) {
  const std::string text = FirstNonBlank(event.content, event.message);
  AgentChatMessageRecord* target = Target(c, event);
  if (!target) {
    // With no message to complete and no text to show, the event leaves no empty bubble and does
    // not touch updated_at.
    if (Trim(text).empty()) return;
    AgentChatMessageRecord m{.id = MessageID("assistant", event),
                             .role = "assistant",
                             .content = text,
                             .kind = "message",
                             .created_at = event.created_at,
                             .status = "complete"};
    ApplySemantics(m, event);
    c.messages.push_back(std::move(m));
    c.updated_at = event.created_at;
    return;
  }
  // The completed text replaces the streamed pieces rather than adding to them. A blank completion
  // keeps them: after "Hel" and "lo", the content stays "Hello".
  if (!Trim(text).empty()) target->content = text;
  target->status = "complete";
  ApplySemantics(*target, event);
  if (target->id == c.streaming_message_id) c.streaming_message_id.clear();
  c.updated_at = event.created_at;
}

// Holds no state of its own; everything it learns goes into the conversations passed in, and the
// activity list is left untouched.
class MessageOnly final : public ChatProjection {
 public:
  void ProjectAgentEvent(AgentConversations& conversations, std::vector<AgentChatActivityRecord>&,
                         const agentcontracts::AgentEvent& event) const override {
    const std::string& type = event.type;
    const bool known = type == "agent.user.message" || type == "agent.message.delta" ||
                       type == "agent.message.completed" || type == "agent.run.completed" ||
                       type == "agent.run.failed" || type == "agent.run.cancelled";
    // Checked before the record lookup, so an event of another type does not create a
    // conversation.
    if (!known) return;
    AgentConversationRecord* c = Conversation(conversations, event);
    if (!c) return;
    if (type == "agent.user.message") return UserMessage(*c, event);
    if (type == "agent.message.delta") return AssistantDelta(*c, event);
    if (type == "agent.message.completed") return AssistantCompleted(*c, event);
    // Only run endings reach this point. An answer still streaming is closed, and the rest of the
    // type becomes the status: "agent.run.failed" gives "failed".
    CloseStreaming(*c);
    c->status = type.substr(std::string_view("agent.run.").size());
    c->updated_at = event.created_at;
  }

  std::vector<AgentChatMessageRecord> FlattenConversationMessages(
      const AgentConversations& conversations) const override {
    std::vector<const AgentConversationRecord*> ordered;
    for (const auto& [key, record] : conversations) ordered.push_back(&record);
    auto when = [](const AgentConversationRecord* r) {
      return Trim(r->created_at).empty() ? r->updated_at : r->created_at;
    };
    // Times are compared as text, so the order is by time only as far as the strings sort that
    // way. Equal times fall back to the run id, which keeps the order repeatable.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) {
      const std::string wa = when(a), wb = when(b);
      return wa != wb ? wa < wb : a->run_id < b->run_id;
    });
    std::vector<AgentChatMessageRecord> out;
    for (const AgentConversationRecord* r : ordered) {
      out.insert(out.end(), r->messages.begin(), r->messages.end());
    }
    return out;
  }

  std::vector<AgentChatMessageRecord> NormalizeAgentChatMessages(
      std::vector<AgentChatMessageRecord> messages) const override {
    // The chat:: qualifier is needed: the member hides the free function of the same name, and an
    // unqualified call would find the member itself.
    return chat::NormalizeAgentChatMessages(std::move(messages));
  }

  std::vector<AgentChatActivityRecord> NormalizeAgentChatActivity(
      std::vector<AgentChatActivityRecord> activity) const override {
    return chat::NormalizeAgentChatActivity(std::move(activity));
  }

  AgentChatStateResponse SanitizeAgentChatForDisplay(
      const AgentChatStateResponse& state) const override {
    return state;
  }
};

}  // namespace

std::vector<AgentChatMessageRecord> NormalizeAgentChatMessages(
    std::vector<AgentChatMessageRecord> messages) {
  const std::string now = platform::timestamp::NowRFC3339Nano();
  for (size_t i = 0; i < messages.size(); ++i) {
    AgentChatMessageRecord& m = messages[i];
    m.id = Trim(m.id);
    // The fallback id comes from the position, counted from 1, so the first message without an id
    // becomes "agent-message-1".
    if (m.id.empty()) m.id = "agent-message-" + std::to_string(i + 1);
    m.role = Trim(m.role);
    if (m.role != "user" && m.role != "assistant") m.role = "assistant";
    m.kind = Trim(m.kind);
    if (m.kind.empty()) m.kind = "message";
    m.status = Trim(m.status);
    if (m.status.empty() || m.status == "streaming") m.status = "complete";
    // Runs after role, kind and status have been trimmed and defaulted, so it works on settled
    // values.
    UpgradeStoredChatMessage(m);
    m.created_at = Trim(m.created_at);
    if (m.created_at.empty()) m.created_at = now;
  }
  return messages;
}

std::vector<AgentChatActivityRecord> NormalizeAgentChatActivity(
    std::vector<AgentChatActivityRecord> records) {
  // Dropping the oldest comes before numbering: of 250 records the first 50 go, and fallback ids
  // then count from 1 within the 200 kept.
  if (records.size() > kMaxChatActivity) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kMaxChatActivity));
  }
  const std::string now = platform::timestamp::NowRFC3339Nano();
  for (size_t i = 0; i < records.size(); ++i) {
    AgentChatActivityRecord& a = records[i];
    a.id = Trim(a.id);
    if (a.id.empty()) a.id = "agent-activity-" + std::to_string(i + 1);
    a.kind = Trim(a.kind);
    if (a.kind.empty()) a.kind = "runtime";
    a.label = Trim(a.label);
    if (a.label.empty()) a.label = "Agent 日志";
    a.created_at = Trim(a.created_at);
    if (a.created_at.empty()) a.created_at = now;
  }
  return records;
}

// One instance serves all callers, which works because the class has no state; the function-local
// static is initialised once even under concurrent first calls.
std::shared_ptr<const ChatProjection> MessageOnlyChatProjection() {
  static const std::shared_ptr<const ChatProjection> projection = std::make_shared<MessageOnly>();
  return projection;
}

}  // namespace pluvo::service::chat
