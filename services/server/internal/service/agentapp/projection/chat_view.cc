/*
 * Replays agent events, one at a time, into per-run conversations of chat messages and a flat
 * activity log. ProjectAgentEvent picks a handler by event type; the handler finds or creates the
 * conversation by run or session id, then appends to it or edits a message in place. Text deltas
 * gather in one open message, which streaming_message_id tracks until a completion, a UI card or
 * the run's end closes it. The results depend on events arriving in order. Flattening then sorts
 * the conversations by time and joins their messages.
 */
#include "services/server/internal/service/agentapp/projection/chat_view.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/agentapp/projection/chat_view_internal.h"
#include "services/server/internal/service/agentapp/projection/final_response.h"
#include "services/server/internal/service/chat/stored_values.h"

namespace pluvo::service::agentapp::projection {
namespace internal {

using agentcontracts::AgentEvent;

// Returns an owned copy, while Blank only looks at the text and allocates nothing for it.
std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }
bool Blank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// The chosen text comes back as it was given, not trimmed; only the test for blankness ignores
// spaces.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!Blank(t)) return std::string(t);
  }
  return "";
}

std::string Now() { return platform::timestamp::NowRFC3339Nano(); }

namespace {

// Finds the conversation or creates it. The name and status apply to a new record only, so an
// existing one keeps its own. The returned pointer refers to the record inside the map, and
// handlers edit it in place.
Conversation* Lookup(Conversations& conversations, const std::string& key, const AgentEvent& event,
                     std::string_view name, std::string_view status) {
  auto it = conversations.find(key);
  if (it != conversations.end()) {
    // Fills a missing creation time from the event, since the turn metadata and the ordering of
    // conversations both read it.
    if (it->second.created_at.empty())
      it->second.created_at = FirstNonBlank({event.created_at, Now()});
    return &it->second;
  }
  Conversation c;
  c.run_id = key;
  c.name = std::string(name);
  c.status = std::string(status);
  c.created_at = FirstNonBlank({event.created_at, Now()});
  c.updated_at = c.created_at;
  return &conversations.emplace(key, std::move(c)).first->second;
}

}  // namespace

// The run id names the conversation and the session id stands in when it is blank: run_id " " with
// session_id "s1" gives the key "s1". With neither there is nothing to attach the event to, and
// the null result tells the handler to drop its message.
Conversation* EnsureProjectedConversation(Conversations& conversations, const AgentEvent& event) {
  const std::string key = Trim(FirstNonBlank({event.run_id, event.session_id}));
  if (key.empty()) return nullptr;
  return Lookup(conversations, key, event, kAgentConversationName, "running");
}

// A UI event with no run and no session still gets a home: one shared conversation under a fixed
// key. It starts as "completed" because no run is behind it.
Conversation* EnsureProjectedUIConversation(Conversations& conversations, const AgentEvent& event) {
  if (Blank(event.run_id) && Blank(event.session_id)) {
    return Lookup(conversations, std::string(kUIConversationKey), event, kUIConversationName,
                  "completed");
  }
  return EnsureProjectedConversation(conversations, event);
}

// Prefers an id that comes out the same when the event is replayed. With prefix "user", event id
// "event-5" gives "user-event-5", and sequence 7 without an id gives "user-event-7". An event with
// neither gets a random id, which differs on each replay.
std::string MessageIDForEvent(std::string_view prefix, const AgentEvent& event) {
  if (!Blank(event.id)) return std::string(prefix) + "-" + event.id;
  if (event.sequence > 0) return std::string(prefix) + "-event-" + std::to_string(event.sequence);
  return platform::id::MustRandomID(prefix);
}

// Turn and item ids are filled once and then kept, while a later phase replaces the earlier one.
// The message id must be set before this call, as it serves as the item id when the event has
// none.
void ApplyProjectedMessageSemantics(Message& message, const AgentEvent& event) {
  if (message.turn_id.empty()) message.turn_id = event.turn_id;
  if (message.item_id.empty()) message.item_id = FirstNonBlank({event.item_id, message.id});
  if (!event.phase.empty()) message.phase = event.phase;
}

// Ends the open text, if there is one, and returns it so that the caller can mark it further. The
// pointer leads into c.messages, so it must not be used after another message is appended.
Message* CloseStreamingMessage(Conversation& c, std::string_view status) {
  if (c.streaming_message_id.empty()) return nullptr;
  Message* closed = nullptr;
  for (Message& m : c.messages) {
    if (m.id == c.streaming_message_id) {
      m.status = std::string(status);
      closed = &m;
      break;
    }
  }
  // Cleared even when no message matched, so a stale id cannot catch later deltas.
  c.streaming_message_id.clear();
  return closed;
}

// Adds a message that records an outcome, such as a failure or a document change. Blank content
// adds nothing and does not create a conversation either.
void AppendProjectedTrace(Conversations& conversations, std::string_view kind,
                          std::string_view title, std::string_view content, std::string_view status,
                          const AgentEvent& event) {
  if (Blank(content)) return;
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c) return;
  Message m{.id = MessageIDForEvent(kind, event),
            .role = "assistant",
            .content = std::string(content),
            .kind = std::string(kind),
            .title = std::string(title),
            .created_at = event.created_at,
            .status = std::string(status),
            .metadata = MetadataForProjectedMessage(title, content)};
  ApplyProjectedMessageSemantics(m, event);
  c->messages.push_back(std::move(m));
  c->updated_at = event.created_at;
}

// Blank detail logs nothing. The kind is the id prefix, so entries of different kinds made from
// one event do not collide.
void AppendProjectedActivity(std::vector<Activity>& activity, std::string_view kind,
                             std::string_view label, std::string_view detail,
                             const AgentEvent& event) {
  if (Blank(detail)) return;
  std::string id = MessageIDForEvent(kind, event);
  // One event may log more than one activity of a kind.
  const std::string first = id;
  // Counts up until the id is free: "tool-event-3" is followed by "tool-event-3-2", then
  // "tool-event-3-3". Replaying an event with a stable id into the same list therefore adds a
  // second entry instead of replacing the first.
  for (int n = 2;
       std::any_of(activity.begin(), activity.end(), [&](const Activity& a) { return a.id == id; });
       ++n) {
    id = first + "-" + std::to_string(n);
  }
  const std::string_view created_at = event.created_at;
  activity.push_back({.id = std::move(id),
                      .kind = std::string(kind),
                      .label = FirstNonBlank({label, "Agent 日志"}),
                      .detail = std::string(detail),
                      .created_at = std::string(created_at)});
}

// Quotes and escapes the text as a JSON string; metadata holds raw JSON, so plain text must pass
// through here first.
json::Raw JsonText(std::string_view text) { return json::Raw(json::Marshal(std::string(text))); }
json::Raw JsonInt(int64_t n) { return json::Raw(std::to_string(n)); }

namespace {

// The decoded text of a JSON string value.
std::optional<std::string> TextValue(const json::Raw& raw) {
  const std::string_view t = strings::TrimSpace(raw.text());
  if (t.empty() || t.front() != '"') return std::nullopt;
  std::string out;
  // Unmarshal's result tests true on failure, so this branch is the error path.
  if (json::Unmarshal(t, &out)) return std::nullopt;
  return out;
}

}  // namespace

// A missing key, a value that is not a string and a malformed string all give "", so callers
// cannot tell these cases apart.
std::string MetadataString(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return "";
  std::optional<std::string> text = TextValue(it->second);
  return text ? Trim(*text) : std::string();
}

// Returns the stored JSON unchanged, of whatever type. A string holding nothing but spaces counts
// as absent.
std::optional<json::Raw> MetadataRawMessage(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end() || it->second.empty()) return std::nullopt;
  if (std::optional<std::string> text = TextValue(it->second); text && Blank(*text)) {
    return std::nullopt;
  }
  return it->second;
}

// Takes pointers so that candidates are not copied while being tested; a null pointer is simply
// passed over. Also skipped are unset values, blank text, JSON null and blank strings.
std::optional<json::Raw> FirstNonEmptyRawMessage(
    std::initializer_list<const std::optional<json::Raw>*> values) {
  for (const std::optional<json::Raw>* v : values) {
    if (!v || !*v || (*v)->empty()) continue;
    const std::string_view t = strings::TrimSpace((*v)->text());
    if (t.empty() || (*v)->text() == "null") continue;
    if (std::optional<std::string> text = TextValue(**v); text && Blank(*text)) continue;
    return **v;
  }
  return std::nullopt;
}

// Empty means no text, a blank string or an empty array. An object, a number, false and null all
// count as values, so they survive a merge.
bool IsEmptyMetadataValue(const json::Raw& value) {
  if (value.empty()) return true;
  const std::string_view t = strings::TrimSpace(value.text());
  if (t.empty()) return true;
  if (std::optional<std::string> text = TextValue(value)) return Blank(*text);
  if (t.front() == '[') {
    // Drops the opening bracket and the spaces after it: "[ ]" leaves "]" and is empty, while
    // "[1]" leaves "1]" and is not.
    const std::string_view inner = strings::TrimSpace(t.substr(1, t.size() - 1));
    return inner == "]";
  }
  return false;
}

// The overlay wins key by key, but an empty overlay value does not erase the base. A base status
// of "running" under an overlay status of "" stays "running".
Metadata MergeMetadata(const Metadata& base, const Metadata& overlay) {
  Metadata out;
  for (const auto& [k, v] : base) {
    if (!IsEmptyMetadataValue(v)) out[k] = v;
  }
  for (const auto& [k, v] : overlay) {
    if (!IsEmptyMetadataValue(v)) out[k] = v;
  }
  return out;
}

// Both keys are written as soon as either text is non-blank, so one of them may hold an empty
// string.
Metadata MetadataForProjectedMessage(std::string_view label, std::string_view detail) {
  if (Blank(label) && Blank(detail)) return {};
  return {{"toolName", JsonText(label)}, {"outputResult", JsonText(detail)}};
}

}  // namespace internal

namespace {

using agentcontracts::AgentEvent;
using namespace internal;  // NOLINT: the projection's own shared operations

// Used to notice text that arrives after a run was marked as ended, so that the conversation can
// be reopened.
bool IsTerminalConversationStatus(std::string_view s) {
  return s == "failed" || s == "paused" || s == "finished" || s == "cancelled" ||
         s == "completed" || s == "interrupted";
}

// The event's object-valued metadata, key by key; anything else carries none.
Metadata EventMetadata(const AgentEvent& event) {
  Metadata out;
  if (event.metadata && !event.metadata->empty()) {
    // A failed parse may have filled part of the map, so it is cleared to keep the result all or
    // nothing.
    if (json::Unmarshal(event.metadata->text(), &out)) out.clear();
  }
  return out;
}

// The first non-empty user text becomes the conversation's prompt; later messages leave it alone.
void ProjectUserMessage(Conversations& conversations, const AgentEvent& event) {
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c) return;
  if (c->prompt.empty()) c->prompt = event.message;
  Message m{.id = MessageIDForEvent("user", event),
            .role = "user",
            .content = event.message,
            .kind = "message",
            .created_at = event.created_at,
            .status = "complete",
            .metadata = EventMetadata(event)};
  ApplyProjectedMessageSemantics(m, event);
  // A message of the turn told again (one its turn never took in) stands where it was shown.
  if (!Blank(event.item_id)) {
    // The same item in the same turn is the same message, so it is replaced at its old position
    // and the order of the transcript holds. Without an item id on the event there is nothing to
    // match on, and the message is appended.
    for (Message& existing : c->messages) {
      if (existing.role == "user" && existing.item_id == m.item_id &&
          existing.turn_id == m.turn_id) {
        existing = std::move(m);
        c->updated_at = event.created_at;
        return;
      }
    }
  }
  c->messages.push_back(std::move(m));
  c->updated_at = event.created_at;
}

// The assistant text a delta or completion continues, or -1.
int ProjectedStreamingMessageIndex(const Conversation& c, const AgentEvent& event) {
  // Searches from the newest message back. With an item id it matches the assistant text of that
  // item even if that text is no longer streaming; without one it can match only the message
  // currently open.
  const std::string item = Trim(event.item_id);
  for (int i = static_cast<int>(c.messages.size()) - 1; i >= 0; --i) {
    const Message& m = c.messages[i];
    if (item.empty()) {
      if (m.id == c.streaming_message_id) return i;
      continue;
    }
    // Turn ids are compared only when both sides have one, so a message or event without a turn
    // still matches by item.
    if (m.role == "assistant" && m.kind == "message" && m.item_id == item &&
        (event.turn_id.empty() || m.turn_id.empty() || m.turn_id == event.turn_id)) {
      return i;
    }
  }
  return -1;
}

void AppendProjectedAssistantDelta(Conversations& conversations, const AgentEvent& event) {
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c || event.delta.empty()) return;
  // New text means the run is still producing output, so an ended conversation goes back to
  // running.
  if (IsTerminalConversationStatus(c->status)) c->status = "running";
  const int target = ProjectedStreamingMessageIndex(*c, event);
  if (target < 0) {
    // Only one message is tracked as open, so the previous one is closed before a new one takes
    // its place.
    CloseStreamingMessage(*c);
    Message m{.id = MessageIDForEvent("assistant-stream", event),
              .role = "assistant",
              .content = event.delta,
              .kind = "message",
              .created_at = event.created_at,
              .status = "streaming"};
    ApplyProjectedMessageSemantics(m, event);
    // The id is copied before m is moved into the list, after which m no longer holds it reliably.
    c->streaming_message_id = m.id;
    c->messages.push_back(std::move(m));
    return;
  }
  Message& m = c->messages[target];
  m.content += event.delta;
  m.status = "streaming";
  ApplyProjectedMessageSemantics(m, event);
  // A delta matched by item id may belong to an earlier message, which then becomes the open one.
  c->streaming_message_id = m.id;
}

// What cut a completed text short, as its metadata says: "cancelled" when its run was
// stopped, "interrupted" for a fault; empty for a text that ran to its end.
std::string CutShort(const AgentEvent& event) {
  std::string status = MetadataString(EventMetadata(event), "status");
  // Other statuses in the metadata are not about being cut short, and are treated as a normal end.
  if (status != "cancelled" && status != kInterruptedMessageStatus) status.clear();
  return status;
}

// A text a fault cut never reads as a finished answer; one its stopped run cut reads
// complete, as a stopped tool call does, and both say in their metadata what cut them.
void MarkCompleted(Message& m, const std::string& cut_short) {
  m.status = cut_short == kInterruptedMessageStatus ? std::string(kInterruptedMessageStatus)
                                                    : std::string("complete");
  if (!cut_short.empty()) m.metadata["status"] = JsonText(cut_short);
}

// Settles an assistant text. If no streamed message matches, the completion itself becomes the
// message, unless it has no text. If one matches, its status is settled even when the completion
// carries no text.
void CompleteProjectedAssistantMessage(Conversations& conversations, const AgentEvent& event) {
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c) return;
  const std::string text = FirstNonBlank({event.content, event.message});
  const std::string cut_short = CutShort(event);
  const int target = ProjectedStreamingMessageIndex(*c, event);
  if (target < 0) {
    if (Blank(text)) return;
    Message m{.id = MessageIDForEvent("assistant", event),
              .role = "assistant",
              .content = text,
              .kind = "message",
              .created_at = event.created_at};
    MarkCompleted(m, cut_short);
    ApplyProjectedMessageSemantics(m, event);
    c->messages.push_back(std::move(m));
    c->updated_at = event.created_at;
    return;
  }
  if (!Blank(text)) {
    // The final text replaces the streamed one only when nothing the user saw since their
    // message (a tool call, an activity, earlier text) would be repeated or contradicted.
    int user = -1;
    // Finds the latest user message; with none, user stays -1 and the scan below starts at the
    // first message.
    for (int i = static_cast<int>(c->messages.size()) - 1; i >= 0; --i) {
      if (c->messages[i].role == "user") {
        user = i;
        break;
      }
    }
    bool shown_between = false;
    // With user 0, text 1, tool 2 and target 3, the scan meets text 1 and the streamed text stays.
    // With user 0 and target 1 the range is empty and the final text is used. Messages of kind
    // "runtime" do not count as shown.
    for (int i = user + 1; i < target; ++i) {
      const Message& m = c->messages[i];
      if (m.role == "assistant" && m.kind != "runtime") {
        shown_between = true;
        break;
      }
    }
    if (!shown_between) c->messages[target].content = text;
  }
  Message& m = c->messages[target];
  MarkCompleted(m, cut_short);
  ApplyProjectedMessageSemantics(m, event);
  // Another message may have been opened since, and completing this one must not close it.
  if (m.id == c->streaming_message_id) c->streaming_message_id.clear();
  c->updated_at = event.created_at;
}

struct ActivitySplit {
  std::string label;
  std::string detail;
};

// Splits "label: detail" at the first colon, wide or narrow. A message without a usable label
// keeps its whole text as detail under a general label.
ActivitySplit SplitAgentActivityMessage(std::string_view message) {
  const std::string text = Trim(message);
  const size_t wide = text.find("：");
  const size_t narrow = text.find(':');
  // npos is the largest size_t, so the minimum is the colon that comes first, or the only one
  // present.
  size_t p = std::min(wide, narrow);
  // The offset counts UTF-8 bytes, not characters. "调用工具：第 51 次" has its colon at byte 12 and
  // splits, while a label of six such characters takes 18 bytes and does not. Offset 0 would leave
  // an empty label.
  if (p != std::string::npos && p >= 1 && p <= 17) {
    // The wide colon takes three bytes and all of them must be skipped, or the detail would begin
    // in the middle of a character.
    const size_t width = p == wide ? std::string_view("：").size() : 1;
    return {Trim(std::string_view(text).substr(0, p)),
            Trim(std::string_view(text).substr(p + width))};
  }
  return {"Agent 动作", text};
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Looks for marker words in label and detail together, lowercased so that Latin words match in any
// case. Text without a marker counts as a tool action.
std::string AgentActivityKind(const ActivitySplit& split) {
  const std::string text = strings::ToLower(split.label + " " + split.detail);
  return ContainsAny(text, {"mcp", "会话", "运行时", "停止原因", "stderr", "旧会话", "恢复失败",
                            "载入失败", "刷新 quorvel_pluvo"})
             ? "runtime"
             : "tool";
}

// The order of the tests decides mixed texts: one that mentions both "reasoning" and "plan"
// becomes a thought. The kind passed in matters only when none of the words match.
std::string AgentMessageKindFromActivity(const ActivitySplit& split, std::string_view kind) {
  const std::string text = strings::ToLower(split.label + " " + split.detail);
  if (ContainsAny(text, {"思考", "thought", "reasoning"})) return "thought";
  if (ContainsAny(text, {"计划", "plan"})) return "plan";
  if (ContainsAny(text, {"读取文件", "已写入文件", "read file", "write file"})) return "file";
  if (kind == "runtime" || kind == "patch") return std::string(kind);
  return "tool";
}

// Writes the event twice, as an activity entry and as a transcript message. The two can part ways:
// a blank detail skips the activity but not the message, and an event without run or session id is
// logged but gets no message.
void ProjectActivity(Conversations& conversations, std::vector<Activity>& activity,
                     const AgentEvent& event) {
  const ActivitySplit split = SplitAgentActivityMessage(event.message);
  const std::string kind = AgentActivityKind(split);
  AppendProjectedActivity(activity, kind, split.label, split.detail, event);
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c) return;
  Message m{.id = MessageIDForEvent("activity", event),
            .role = "assistant",
            .content = split.detail,
            .kind = AgentMessageKindFromActivity(split, kind),
            .title = split.label,
            .created_at = event.created_at,
            .status = "complete",
            .metadata = MetadataForProjectedMessage(split.label, split.detail)};
  ApplyProjectedMessageSemantics(m, event);
  c->messages.push_back(std::move(m));
  c->updated_at = event.created_at;
}

// A run that ends while text, a thought or a tool call is still open: with "interrupted" set
// (the run failed, or was cut short by a restart or shutdown rather than stopped by the user)
// what was open shows as interrupted, so a partial answer never reads as a finished one. In a
// run the user stopped it reads complete with metadata status "cancelled", as a stopped tool
// call does.
void FinishProjectedConversation(Conversations& conversations, std::string_view status,
                                 const AgentEvent& event, bool interrupted = false) {
  Conversation* c = EnsureProjectedConversation(conversations, event);
  if (!c) return;
  // A cancelled run counts as stopped only when it was not cut short; the caller decides that from
  // the stop reason.
  const bool stopped = status == "cancelled" && !interrupted;
  const std::string_view closed = interrupted ? kInterruptedMessageStatus : "complete";
  auto mark = [&](Message& m) {
    if (stopped) m.metadata["status"] = JsonText("cancelled");
  };
  if (Message* open = CloseStreamingMessage(*c, closed)) mark(*open);
  // streaming_message_id tracks assistant text alone, so open thoughts have to be found by
  // scanning.
  for (Message& m : c->messages) {
    if (m.kind != "thought" || m.status != "streaming") continue;
    m.status = std::string(closed);
    mark(m);
  }
  if (status == "cancelled") {
    for (Message& m : c->messages) {
      if (m.kind != "tool") continue;
      const std::string tool_status = MetadataString(m.metadata, "status");
      // A call that had already ended keeps its own result; only pending and running calls take
      // the run's end as theirs.
      if (tool_status != "pending" && tool_status != "in_progress") continue;
      Metadata metadata = m.metadata;
      metadata["status"] = JsonText("cancelled");
      auto old = metadata.find("durationMs");
      std::optional<json::Raw> old_duration;
      if (old != metadata.end()) old_duration = old->second;
      // The duration runs from startedAt, or from the message's creation when that is missing, to
      // the end of the run. The earlier durationMs is passed along, and it stays in the metadata
      // if no new value comes back.
      std::optional<json::Raw> duration = ProjectedDurationMs(
          FirstNonBlank({MetadataString(m.metadata, "startedAt"), m.created_at}), event.created_at,
          "cancelled", old_duration);
      if (duration) metadata["durationMs"] = *duration;
      m.metadata = std::move(metadata);
      m.status = std::string(closed);
    }
  }
  c->status = std::string(status);
  c->updated_at = event.created_at;
  // The turn's outcome goes on the first user message of the conversation alone, hence the break.
  // A "completed" run is written as "succeeded"; other statuses, such as "cancelled", are written
  // as they are.
  for (Message& m : c->messages) {
    if (m.role != "user") continue;
    m.metadata["turnLifecycle"] = JsonText("completed");
    m.metadata["turnOutcome"] = JsonText(status == "completed" ? "succeeded" : status);
    m.metadata["turnStartedAt"] = JsonText(c->created_at);
    m.metadata["turnCompletedAt"] = JsonText(event.created_at);
    break;
  }
}

// Returns "" both for a missing edit and for one that cannot be parsed, so callers supply their
// own fallback text.
std::string DocumentEditSummary(const AgentEvent& event) {
  if (!event.document_edit) return "";
  agentcontracts::AgentDocumentEditEvent edit;
  if (json::Unmarshal(event.document_edit->text(), &edit, kLenient)) {
    return "";
  }
  return edit.summary;
}

// Never returns blank: a missing, unreadable or summary-less proposal gets the fixed sentence.
std::string ProposalText(const AgentEvent& event) {
  if (event.document_proposal) {
    agentcontracts::AgentDocumentProposal proposal;
    if (!json::Unmarshal(event.document_proposal->text(), &proposal, kLenient) &&
        !Blank(proposal.summary)) {
      return proposal.summary;
    }
  }
  return "Agent 已生成文档更新方案。";
}

// Tells UI messages from plain text by their metadata, since both have kind "message".
bool IsUIMessage(const Message& m) {
  return m.metadata.contains("card") || m.metadata.contains("form") || m.metadata.contains("a2ui");
}

void ProjectUICard(Conversations& conversations, const AgentEvent& event) {
  if (!event.card && !event.form) return;
  Conversation* c = EnsureProjectedUIConversation(conversations, event);
  if (!c) return;
  // Text that arrives after the card must start a new message below it instead of growing the one
  // above.
  CloseStreamingMessage(*c);
  // The event is const, so a copy carries the fallback turn id. The same value is used to find an
  // earlier card, so a repeated event without a turn id still matches.
  AgentEvent turned = event;
  if (turned.turn_id.empty()) turned.turn_id = c->run_id;
  Metadata metadata{{"runId", JsonText(event.run_id)},
                    {"sessionId", JsonText(event.session_id)},
                    {"projectId", JsonText(event.project_id)}};
  if (event.card) {
    metadata["card"] = *event.card;
  } else {
    // A bare form is wrapped as a card, so readers find both under the "card" key. When an event
    // has both, the card is used.
    metadata["card"] =
        json::Raw(R"({"version":1,"kind":"form","form":)" + event.form->text() + "}");
  }
  Message m{.id = MessageIDForEvent("ui", event),
            .role = "assistant",
            .content = FirstNonBlank({event.message, "Agent 已生成交互界面。"}),
            .kind = "message",
            .created_at = event.created_at,
            .status = "complete",
            .metadata = std::move(metadata)};
  ApplyProjectedMessageSemantics(m, turned);
  // Must run before the replacement below, while the card being replaced is still in the
  // conversation.
  RestoreProjectedInteractionResolution(m, *c);
  bool replaced = false;
  if (!event.item_id.empty()) {
    // A card sent again for the same item and turn takes the old one's place instead of appearing
    // twice.
    for (Message& existing : c->messages) {
      if (IsUIMessage(existing) && existing.item_id == event.item_id &&
          existing.turn_id == turned.turn_id) {
        existing = std::move(m);
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) c->messages.push_back(std::move(m));
  c->updated_at = event.created_at;
}

// An instant for ordering, or none when the text names none.
std::optional<int64_t> Instant(std::string_view text) {
  if (Blank(text)) return std::nullopt;
  Result<Time> t = ParseRFC3339(strings::TrimSpace(text));
  if (!t.ok()) return std::nullopt;
  return t->UnixNano();
}

// Adapts the free functions of this namespace to the interface the chat service calls. It holds no
// state, so one instance can serve all callers.
class Projection final : public chat::ChatProjection {
 public:
  void ProjectAgentEvent(chat::AgentConversations& conversations,
                         std::vector<chat::AgentChatActivityRecord>& activity,
                         const AgentEvent& event) const override {
    // The qualified name is needed: inside the class the bare name would find this method and call
    // it again without end.
    projection::ProjectAgentEvent(conversations, activity, event);
  }
  std::vector<chat::AgentChatMessageRecord> FlattenConversationMessages(
      const chat::AgentConversations& conversations) const override {
    return projection::FlattenConversationMessages(conversations);
  }
  std::vector<chat::AgentChatMessageRecord> NormalizeAgentChatMessages(
      std::vector<chat::AgentChatMessageRecord> messages) const override {
    return projection::NormalizeAgentChatMessages(std::move(messages));
  }
  std::vector<chat::AgentChatActivityRecord> NormalizeAgentChatActivity(
      std::vector<chat::AgentChatActivityRecord> activity) const override {
    return projection::NormalizeAgentChatActivity(std::move(activity));
  }
  chat::AgentChatStateResponse SanitizeAgentChatForDisplay(
      const chat::AgentChatStateResponse& state) const override {
    return projection::SanitizeAgentChatForDisplay(state);
  }
};

}  // namespace

// Changes both containers in place. An event whose type matches no branch leaves them untouched.
void ProjectAgentEvent(chat::AgentConversations& conversations,
                       std::vector<chat::AgentChatActivityRecord>& activity,
                       const AgentEvent& event) {
  const std::string& type = event.type;
  // An event an earlier version journaled may carry a stop reason only a run's end has now.
  if (!event.stop_reason.empty() && type != agentcontracts::kTypeRunCancelled) {
    // Works on a copy because the event belongs to the caller. The repeated call happens only once
    // the reason is empty, so it cannot recurse a second time.
    AgentEvent upgraded = event;
    chat::UpgradeStoredAgentEvent(upgraded);
    // A run's end whose type is padded keeps its reason: projected as it is, not again.
    if (upgraded.stop_reason.empty()) return ProjectAgentEvent(conversations, activity, upgraded);
  }
  if (type == agentcontracts::kTypeUserMessage) return ProjectUserMessage(conversations, event);
  if (type == agentcontracts::kTypeMessageDelta) {
    return AppendProjectedAssistantDelta(conversations, event);
  }
  if (type == agentcontracts::kTypeMessageCompleted) {
    return CompleteProjectedAssistantMessage(conversations, event);
  }
  if (type == agentcontracts::kTypeActivity) return ProjectActivity(conversations, activity, event);
  if (type == agentcontracts::kTypeRunCompleted) {
    return FinishProjectedConversation(conversations, "completed", event);
  }
  if (type == agentcontracts::kTypeRunFailed) {
    // With a blank message neither the activity nor the trace is written, but the run is still
    // finished below.
    AppendProjectedActivity(activity, "runtime", "运行失败", event.message, event);
    AppendProjectedTrace(conversations, "runtime", "运行失败", event.message, "error", event);
    // Text still streaming when the run failed was cut: it never reads as a finished answer.
    return FinishProjectedConversation(conversations, "failed", event, true);
  }
  if (type == agentcontracts::kTypeRunCancelled) {
    // One event type covers two endings. With reason "user" the trace and the open parts read
    // complete; with another reason, or none, the trace is an error and the open parts read
    // interrupted. The conversation's status is "cancelled" in both.
    const bool by_user = event.stop_reason == "user";
    const std::string_view label = by_user ? "已停止" : "运行已中断";
    AppendProjectedActivity(activity, "runtime", label, event.message, event);
    AppendProjectedTrace(conversations, "runtime", label, event.message,
                         by_user ? "complete" : "error", event);
    return FinishProjectedConversation(conversations, "cancelled", event, !by_user);
  }
  if (type == agentcontracts::kTypePatchProposed) {
    const std::string text = ProposalText(event);
    AppendProjectedActivity(activity, "patch", "文档方案", text, event);
    return AppendProjectedTrace(conversations, "patch", "文档方案", text, "complete", event);
  }
  if (type == agentcontracts::kTypeDocumentEditFailed) {
    std::string text = FirstNonBlank({event.message, "流式编辑失败。"});
    // The edit's own summary comes first, then the event's message, then the fixed text, so the
    // detail is never blank and the failure is always logged.
    if (event.document_edit) text = FirstNonBlank({DocumentEditSummary(event), text});
    AppendProjectedActivity(activity, "runtime", "流式编辑失败", text, event);
    return AppendProjectedTrace(conversations, "runtime", "流式编辑失败", text, "error", event);
  }
  if (type == agentcontracts::kTypeDocumentEditCompleted) {
    const std::string text = event.document_edit
                                 ? FirstNonBlank({DocumentEditSummary(event), "流式编辑已完成。"})
                                 : std::string("流式编辑已完成。");
    AppendProjectedActivity(activity, "patch", "文档已更新", text, event);
    return AppendProjectedTrace(conversations, "patch", "文档已更新", text, "complete", event);
  }
  if (type == agentcontracts::kTypeAgentUI) return ProjectUICard(conversations, event);
  if (type == agentcontracts::kTypeRuntime)
    return ProjectRuntimeEvent(conversations, activity, event);
}

// Orders two times as -1, 0 or 1. Instants are compared first, so different zone offsets do not
// matter; a readable time sorts after an unreadable one. Equal instants fall back to the text:
// 08:00+08:00 and 00:00Z are the same moment, yet compare as 1.
int CompareEventTimes(std::string_view a, std::string_view b) {
  const std::optional<int64_t> ia = Instant(a);
  const std::optional<int64_t> ib = Instant(b);
  if (ia && ib && *ia != *ib) return *ia < *ib ? -1 : 1;
  if (ia.has_value() != ib.has_value()) return ia ? 1 : -1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The returned pointers lead into the given map, so they are valid only as long as it and its
// records are.
std::vector<const chat::AgentConversationRecord*> OrderedConversationRecords(
    const chat::AgentConversations& conversations) {
  struct Keyed {
    std::optional<int64_t> instant;
    std::string_view when;
    const chat::AgentConversationRecord* record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(conversations.size());
  for (const auto& [key, record] : conversations) {
    // A record without a creation time is placed by its last update. The view refers to the
    // record's own string, so nothing is copied for sorting.
    const std::string_view when = Blank(record.created_at) ? std::string_view(record.updated_at)
                                                           : std::string_view(record.created_at);
    keyed.push_back({Instant(when), when, &record});
  }
  // Unreadable times first, by text; readable ones by instant, equal instants by text.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // The 0 for an unreadable time is never weighed against a real instant, because the flag
    // before it already separates the two groups. The run id comes last to settle records with
    // equal times.
    const auto ka = std::make_tuple(a.instant.has_value(), a.instant.value_or(0), a.when,
                                    std::string_view(a.record->run_id));
    const auto kb = std::make_tuple(b.instant.has_value(), b.instant.value_or(0), b.when,
                                    std::string_view(b.record->run_id));
    return ka < kb;
  });
  std::vector<const chat::AgentConversationRecord*> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.record);
  return out;
}

// Joins whole conversations in order and copies their messages. Messages of runs that overlap in
// time are not interleaved.
std::vector<chat::AgentChatMessageRecord> FlattenConversationMessages(
    const chat::AgentConversations& conversations) {
  std::vector<chat::AgentChatMessageRecord> out;
  for (const chat::AgentConversationRecord* r : OrderedConversationRecords(conversations)) {
    out.insert(out.end(), r->messages.begin(), r->messages.end());
  }
  return out;
}

std::shared_ptr<const chat::ChatProjection> AgentChatProjection() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; later calls share the same object.
  static const std::shared_ptr<const chat::ChatProjection> projection =
      std::make_shared<Projection>();
  return projection;
}

}  // namespace pluvo::service::agentapp::projection
