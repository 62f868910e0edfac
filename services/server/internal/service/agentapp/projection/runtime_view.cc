// The chat view of "agent.runtime" events: one message per tool call id that later updates
// rewrite in place, runtime logs, one plan message per turn, one thought message per item,
// alert and model-request traces, interaction outcomes, and the display rules of tool
// messages (titles, kinds, sizes, durations, summaries).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/agentapp/projection/chat_view_internal.h"
#include "services/server/internal/service/agentapp/projection/runtime_log.h"
#include "services/server/internal/service/agentcontracts/run_status.h"

namespace pluvo::service::agentapp::projection::internal {
namespace {

using agentcontracts::AgentContentBlock;
using agentcontracts::AgentEvent;
using agentcontracts::AgentLocation;
using agentcontracts::AgentRuntimeEvent;

// No value means absent, empty or undecodable, while a valid "[]" gives an empty list. Callers
// that treat both as "left out" must test for each.
template <typename T>
std::optional<std::vector<T>> DecodeList(const std::optional<json::Raw>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<T> out;
  if (json::Unmarshal(raw->text(), &out, kLenient)) return std::nullopt;
  return out;
}

template <typename T>
std::optional<std::vector<T>> MetadataList(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return DecodeList<T>(it->second);
}

// Falls back to "[]" when encoding fails, so the metadata field still holds a valid JSON list.
template <typename T>
json::Raw EncodeList(const std::vector<T>& list) {
  Result<std::string> text = json::MarshalChecked(list);
  return json::Raw(text.ok() ? std::move(text).value() : std::string("[]"));
}

std::optional<json::Raw> MetadataValue(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// Everything but a failure or a running state ends as "complete", and that includes "cancelled"
// and a blank status.
std::string MessageStatusForTool(std::string_view status) {
  if (status == "failed") return "error";
  if (status == "pending" || status == "in_progress") return "streaming";
  return "complete";
}

// Returns the index of the first match or -1. Runtime logs carry a toolCallId too, so a log with
// this id is found as well as a tool message.
int FindToolMessage(const Conversation& c, const std::string& call_id) {
  for (size_t i = 0; i < c.messages.size(); ++i) {
    if (MetadataString(c.messages[i].metadata, "toolCallId") == call_id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Needs both the kind and the flag that UpsertProjectedRuntimeLog writes; a "runtime" message
// without the flag is not taken for a log.
bool IsRuntimeLogMessage(const Message& m) {
  if (m.kind != "runtime") return false;
  auto it = m.metadata.find("runtimeLog");
  return it != m.metadata.end() && strings::TrimSpace(it->second.text()) == "true";
}

// An empty list in the payload counts as left out, so an update can replace earlier blocks but
// can't clear them.
std::vector<AgentContentBlock> OutputBlocks(const AgentRuntimeEvent& payload, const Metadata& old) {
  if (std::optional<std::vector<AgentContentBlock>> blocks =
          DecodeList<AgentContentBlock>(payload.content);
      blocks && !blocks->empty()) {
    return std::move(*blocks);
  }
  return MetadataList<AgentContentBlock>(old, "outputBlocks")
      .value_or(std::vector<AgentContentBlock>{});
}

// Writes no key at all for an absent value, rather than a null.
void PutIfSet(Metadata& m, std::string_view key, const std::optional<json::Raw>& value) {
  if (value) m[std::string(key)] = *value;
}

// Puts m in place of the message at existing (keeping that one's turn, item and phase) or
// after the last one, and marks the run as going on.
void PlaceProjectedMessage(Conversation& c, int existing, Message m, const AgentEvent& event) {
  // The copy comes before ApplyProjectedMessageSemantics so that this step already sees the kept
  // turn, item and phase. The reference into c.messages is done with before the slot is
  // overwritten.
  if (existing >= 0) {
    const Message& old = c.messages[existing];
    m.turn_id = old.turn_id;
    m.item_id = old.item_id;
    m.phase = old.phase;
  }
  ApplyProjectedMessageSemantics(m, event);
  if (existing >= 0) {
    c.messages[existing] = std::move(m);
  } else {
    c.messages.push_back(std::move(m));
  }
  // A message that arrives after the run was marked as ended sets the run back to "running".
  c.status = NonTerminalProjectedRunStatus(c.status);
  c.updated_at = event.created_at;
}

// What a tool call and a runtime log share: the status, start, output and its size, kept
// from the message they replace where the event leaves them out.
struct ProjectedOutput {
  // The payload's status wins, and a blank one keeps the status stored by the earlier event.
  std::string status;
  // The stored start comes first, so later updates don't move it and the duration is counted from
  // the first event of the call.
  std::string start;
  std::vector<AgentContentBlock> blocks;
  std::optional<json::Raw> output;
  // Measured last, in the constructor body, because it depends on both blocks and output after
  // their fallback to the old message.
  OutputSize size;

  ProjectedOutput(const AgentEvent& event, const AgentRuntimeEvent& payload,
                  const Message* old_message, const Metadata& old)
      : status(FirstNonBlank({payload.status, MetadataString(old, "status")})),
        start(FirstNonBlank({MetadataString(old, "startedAt"),
                             old_message ? old_message->created_at : "", event.created_at})),
        blocks(OutputBlocks(payload, old)) {
    const std::optional<json::Raw> old_output = MetadataRawMessage(old, "outputJson");
    output = FirstNonEmptyRawMessage({&payload.raw_output, &old_output});
    size = MeasureProjectedOutput(blocks, output);
  }

  // The metadata fields of both kinds.
  void Put(Metadata& fresh, const AgentEvent& event, const Metadata& old,
           std::string_view call_id) const {
    fresh["toolCallId"] = JsonText(call_id);
    fresh["status"] = JsonText(status);
    // The event's own time is the end of the span; while the call still runs, the duration stored
    // before is carried over.
    PutIfSet(
        fresh, "durationMs",
        ProjectedDurationMs(start, event.created_at, status, MetadataValue(old, "durationMs")));
    PutIfSet(fresh, "outputJson", output);
    fresh["outputBlocks"] = EncodeList(blocks);
    fresh["bytes"] = JsonInt(size.bytes);
    fresh["lines"] = JsonInt(size.lines);
    fresh["startedAt"] = JsonText(start);
  }
};

// Builds the whole message anew for each event and fills what the event leaves out from the
// message with the same call id. The order is fixed: find the old message, derive the fields from
// it, then place the new one.
void UpsertProjectedToolCall(Conversation& c, const AgentEvent& event,
                             const AgentRuntimeEvent& payload) {
  // Without a call id the event's id stands in, so the event gets a message of its own. With
  // neither there is nothing to find it by later, and it is dropped.
  const std::string call_id = Trim(FirstNonBlank({payload.tool_call_id, event.id}));
  if (call_id.empty()) return;
  const int existing = FindToolMessage(c, call_id);
  // Done only when a message is about to be appended; an update in place leaves a streaming
  // message as it is.
  if (existing < 0) CloseStreamingMessage(c);
  // Points into c.messages, so nothing may add or remove messages before PlaceProjectedMessage
  // runs.
  const Message* old_message = existing >= 0 ? &c.messages[existing] : nullptr;
  const Metadata old = old_message ? old_message->metadata : Metadata{};

  // DisplayToolTitle blanks titles that say nothing, so an update titled "call-1" for call
  // "call-1" keeps an earlier "Load skills". The placeholder at the end is blanked the same way on
  // the next event, which lets a later real title replace it.
  const std::string name =
      FirstNonBlank({DisplayToolTitle(payload.title, call_id),
                     DisplayToolTitle(old_message ? old_message->title : "", call_id),
                     DisplayToolTitle(MetadataString(old, "toolName"), call_id), "工具调用"});
  const ProjectedOutput out(event, payload, old_message, old);
  const std::optional<json::Raw> old_input = MetadataRawMessage(old, "inputJson");
  const std::optional<json::Raw> input = FirstNonEmptyRawMessage({&payload.raw_input, &old_input});
  std::vector<AgentLocation> locations;
  // As with the output blocks, an empty list keeps the locations already known.
  if (auto fresh = DecodeList<AgentLocation>(payload.locations); fresh && !fresh->empty()) {
    locations = std::move(*fresh);
  } else if (auto kept = MetadataList<AgentLocation>(old, "locations")) {
    locations = std::move(*kept);
  }

  Metadata fresh;
  out.Put(fresh, event, old, call_id);
  fresh["toolName"] = JsonText(name);
  // The kind inferred from the name ranks above the stored one, but a kind sent by the payload
  // beats both unless it is blank or "other".
  fresh["toolKind"] = JsonText(ProjectedToolKind(
      {payload.tool_kind, InferProjectedToolKind(name), MetadataString(old, "toolKind")}));
  PutIfSet(fresh, "inputJson", input);
  fresh["locations"] = EncodeList(locations);

  Message m;
  // Keeping the first id lets later updates be seen as the same message.
  m.id = FirstNonBlank({old_message ? old_message->id : "", MessageIDForEvent("tool", event)});
  m.role = "assistant";
  m.kind = "tool";
  m.title = name;
  // The summary is blank only when status, lines and bytes are all missing, so the old content and
  // the name are used just in that case.
  m.content = FirstNonBlank({event.message,
                             ProjectedToolSummary(out.status, out.size.lines, out.size.bytes),
                             old_message ? old_message->content : "", name});
  m.created_at = FirstNonBlank({old_message ? old_message->created_at : "", event.created_at});
  m.status = MessageStatusForTool(out.status);
  m.metadata = MergeMetadata(old, fresh);
  PlaceProjectedMessage(c, existing, std::move(m), event);
}

// Serves both events of the runtime-log kind and tool calls that IsToolRuntimeLog picked out. It
// works like UpsertProjectedToolCall, but looks among runtime logs only and accepts an empty id.
void UpsertProjectedRuntimeLog(Conversation& c, const AgentEvent& event,
                               const AgentRuntimeEvent& payload) {
  const std::string call_id = Trim(FirstNonBlank({payload.tool_call_id, event.id}));
  int existing = -1;
  // With no id at all, the first runtime log in the conversation is taken as the one to update.
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const Message& m = c.messages[i];
    if (IsRuntimeLogMessage(m) &&
        (call_id.empty() || MetadataString(m.metadata, "toolCallId") == call_id)) {
      existing = static_cast<int>(i);
      break;
    }
  }
  if (existing < 0) CloseStreamingMessage(c);
  const Message* old_message = existing >= 0 ? &c.messages[existing] : nullptr;
  const Metadata old = old_message ? old_message->metadata : Metadata{};

  const ProjectedOutput out(event, payload, old_message, old);

  Metadata fresh;
  out.Put(fresh, event, old, call_id);
  // IsRuntimeLogMessage looks for this flag; without it the next update would append a second log
  // instead of rewriting this one.
  fresh["runtimeLog"] = json::Raw("true");
  fresh["toolName"] = JsonText("运行日志");

  Message m;
  m.id = FirstNonBlank({old_message ? old_message->id : "", MessageIDForEvent("runtime", event)});
  m.role = "assistant";
  m.kind = "runtime";
  m.title = "运行日志";
  // RuntimeLogText reads this payload alone, not the kept blocks. The old content therefore ranks
  // before the summary, so that an update with only a new status doesn't replace the log by
  // "状态：completed".
  m.content = FirstNonBlank(
      {RuntimeLogText(payload), event.message, old_message ? old_message->content : "",
       ProjectedToolSummary(out.status, out.size.lines, out.size.bytes), "运行日志"});
  m.created_at = FirstNonBlank({old_message ? old_message->created_at : "", event.created_at});
  m.status = MessageStatusForTool(out.status);
  m.metadata = MergeMetadata(old, fresh);
  PlaceProjectedMessage(c, existing, std::move(m), event);
}

// Shows the plan as one line per entry with content, and uses the event's message or a fixed
// sentence when no entry has any.
void UpsertProjectedPlan(const AgentRuntimeEvent& payload, Conversation& c,
                         const AgentEvent& event) {
  std::vector<std::string> parts;
  for (const agentcontracts::AgentPlanEntry& entry :
       DecodeList<agentcontracts::AgentPlanEntry>(payload.plan)
           .value_or(std::vector<agentcontracts::AgentPlanEntry>{})) {
    if (!Blank(entry.content)) parts.push_back(Trim(entry.content));
  }
  std::string text = strings::JoinStrings(parts, "\n");
  if (text.empty()) text = FirstNonBlank({event.message, "Agent 计划已更新。"});

  int target = -1;
  // Searches backwards and stops at the latest user message, so a plan belongs to one turn. With
  // user, plan, user the search ends at index 2 and a new plan is appended.
  for (int i = static_cast<int>(c.messages.size()) - 1; i >= 0; --i) {
    if (c.messages[i].role == "user") break;
    if (c.messages[i].kind == "plan") {
      target = i;
      break;
    }
  }
  // planEntries takes the payload's plan as it came, so blank entries left out of the text are
  // still in it.
  Message m{
      .id = MessageIDForEvent("plan", event),
      .role = "assistant",
      .content = text,
      .kind = "plan",
      .title = "计划",
      .created_at = event.created_at,
      .status = "complete",
      .metadata = {{"planEntries",
                    payload.plan && !payload.plan->empty() ? *payload.plan : json::Raw("[]")}}};
  // The rewritten plan keeps its id and first creation time; PlaceProjectedMessage adds the turn,
  // item and phase.
  if (target >= 0) {
    const Message& t = c.messages[target];
    m.id = t.id;
    m.created_at = FirstNonBlank({t.created_at, event.created_at});
  }
  PlaceProjectedMessage(c, target, std::move(m), event);
}

void UpsertProjectedThought(Conversation& c, const AgentEvent& event,
                            const AgentRuntimeEvent& payload) {
  // Tests for empty, not blank: a chunk that is only a space or a line break is part of the
  // thought and must be kept.
  std::string text = payload.thought.empty() ? event.message : payload.thought;
  if (text.empty()) return;
  const std::string item = Trim(event.item_id);
  int target = -1;
  // Chunks are joined by item id, so an event without one appends a thought of its own.
  if (!item.empty()) {
    for (int i = static_cast<int>(c.messages.size()) - 1; i >= 0; --i) {
      const Message& m = c.messages[i];
      // An event without a turn id matches the item in any turn; otherwise the turns must agree
      // too.
      if (m.kind == "thought" && m.item_id == item &&
          (event.turn_id.empty() || m.turn_id == event.turn_id)) {
        target = i;
        break;
      }
    }
  }
  Message m{.id = MessageIDForEvent("thought", event),
            .role = "assistant",
            .content = text,
            .kind = "thought",
            .title = "思考",
            .created_at = event.created_at,
            .status = payload.status == "in_progress" ? "streaming" : "complete"};
  // "Let " and then "me see" give "Let me see", and a completed payload with "Let me see it"
  // replaces that text whole.
  if (target >= 0) {
    const Message& t = c.messages[target];
    m.id = t.id;
    m.created_at = t.created_at;
    // Chunks of one thought grow it; the completed payload carries the whole text.
    if (payload.status != "completed") m.content = t.content + text;
  }
  // Does not go through PlaceProjectedMessage, so c.status is left alone and a late thought
  // doesn't set an ended run back to running.
  ApplyProjectedMessageSemantics(m, event);
  if (target >= 0) {
    c.messages[target] = std::move(m);
  } else {
    c.messages.push_back(std::move(m));
  }
  c.updated_at = event.created_at;
}

// Gives nothing for an absent, empty or undecodable alert; ProjectAlert then falls back to the
// event's message and the default title.
std::optional<agentcontracts::AgentRuntimeAlert> Alert(const AgentRuntimeEvent& payload) {
  if (!payload.runtime_alert || payload.runtime_alert->empty()) return std::nullopt;
  agentcontracts::AgentRuntimeAlert alert;
  if (json::Unmarshal(payload.runtime_alert->text(), &alert, kLenient)) return std::nullopt;
  return alert;
}

void ProjectAlert(Conversations& conversations, const AgentEvent& event,
                  const AgentRuntimeEvent& payload) {
  const std::optional<agentcontracts::AgentRuntimeAlert> alert = Alert(payload);
  // A global session has no document server by design; saying so would only alarm.
  if (Blank(event.project_id) && alert && Trim(alert->reason) == "missing_project_id") return;
  const std::string message =
      alert
          ? FirstNonBlank({alert->message, alert->detail, event.message, "Agent 运行时出现异常。"})
          : FirstNonBlank({event.message, "Agent 运行时出现异常。"});
  // An alert that decodes but has a blank title gets the default one as well.
  const std::string title = alert && !Blank(alert->title) ? alert->title : "运行时警告";
  AppendProjectedTrace(conversations, "message", title, message, "error", event);
}

// Reads the one field that decides whether an activity is shown; if it is missing, the default
// false keeps the activity out of the chat.
struct ModelTransition {
  bool transition = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("transition", &ModelTransition::transition));
};

void ProjectModelActivity(Conversations& conversations, const AgentEvent& event,
                          const AgentRuntimeEvent& payload) {
  if (!payload.model_activity || payload.model_activity->empty()) return;
  ModelTransition read;
  if (json::Unmarshal(payload.model_activity->text(), &read, kLenient) || !read.transition) return;
  AppendProjectedTrace(conversations, "runtime", "模型请求", event.message, "complete", event);
  // Relies on the trace appended just above being the last message of this run. Anything appended
  // in between would receive the metadata in its place.
  auto it = conversations.find(event.run_id);
  if (it == conversations.end() || it->second.messages.empty()) return;
  it->second.messages.back().metadata["modelActivity"] = *payload.model_activity;
}

// Records the same detail in the activity list and in the conversation. Used for events without a
// payload and for kinds with no rule of their own.
void AgentUpdateTrace(Conversations& conversations, std::vector<Activity>& activity,
                      const AgentEvent& event, std::string_view detail) {
  AppendProjectedActivity(activity, "runtime", "Agent", detail, event);
  AppendProjectedTrace(conversations, "runtime", "Agent", detail, "complete", event);
}

// Counts "\r\n" as one break and a lone "\r" or "\n" as one each. There is always one part more
// than there are breaks: "a\n" gives "a" and an empty part, and an empty text gives one empty
// part.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next line is
      // collected.
      current.clear();
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    current.push_back(ch);
  }
  out.push_back(std::move(current));
  return out;
}

}  // namespace

// Picks one rule by the payload's kind and returns from it, so an event is handled by a single
// branch. Kinds without a branch end in the general trace at the bottom.
void ProjectRuntimeEvent(Conversations& conversations, std::vector<Activity>& activity,
                         const AgentEvent& event) {
  if (!event.runtime) {
    return AgentUpdateTrace(conversations, activity, event,
                            FirstNonBlank({event.message, "Agent 更新缺少负载。"}));
  }
  const AgentRuntimeEvent& payload = *event.runtime;
  const std::string& kind = payload.kind;
  // The fold is skipped when no conversation is returned, so the Upsert functions can take a plain
  // reference.
  auto with_conversation = [&](auto&& fold) {
    if (Conversation* c = EnsureProjectedConversation(conversations, event)) fold(*c);
  };
  if (kind == agentcontracts::kRuntimeKindPlan) {
    return with_conversation([&](Conversation& c) { UpsertProjectedPlan(payload, c, event); });
  }
  if (kind == agentcontracts::kRuntimeKindThought) {
    return with_conversation([&](Conversation& c) { UpsertProjectedThought(c, event, payload); });
  }
  if (kind == agentcontracts::kRuntimeKindToolCall ||
      kind == agentcontracts::kRuntimeKindToolCallUpdate) {
    return with_conversation([&](Conversation& c) {
      // Decided for each event from its own payload, not from the message that an earlier event of
      // the call left behind.
      if (IsToolRuntimeLog(payload)) {
        UpsertProjectedRuntimeLog(c, event, payload);
      } else {
        UpsertProjectedToolCall(c, event, payload);
      }
    });
  }
  if (kind == agentcontracts::kRuntimeKindRuntimeLog) {
    return with_conversation(
        [&](Conversation& c) { UpsertProjectedRuntimeLog(c, event, payload); });
  }
  if (kind == "runtimeError" || kind == "mcpUnavailable") {
    return ProjectAlert(conversations, event, payload);
  }
  if (kind == agentcontracts::kRuntimeKindModelActivity) {
    return ProjectModelActivity(conversations, event, payload);
  }
  if (kind == agentcontracts::kRuntimeKindInteractionResolved ||
      kind == agentcontracts::kRuntimeKindInteractionClosed) {
    return ProjectInteractionResolution(conversations, event);
  }
  // Returns without a trace; otherwise these kinds would fall through to the general "Agent"
  // message below.
  if (kind == agentcontracts::kRuntimeKindContextCompaction ||
      kind == agentcontracts::kRuntimeKindPermissionRequest) {
    return;
  }
  AgentUpdateTrace(conversations, activity, event,
                   FirstNonBlank({event.message, "Agent 更新：" + kind}));
}

// Counts the bytes and lines of blocks and output joined by line breaks. The output is measured as
// JSON text, quotes included: a block "ab" with output "c" in quotes makes 2 + 1 + 3 = 6 bytes on
// 2 lines. An escaped \n inside the JSON is no line break here.
OutputSize MeasureProjectedOutput(const std::vector<AgentContentBlock>& blocks,
                                  const std::optional<json::Raw>& output) {
  std::vector<std::string> parts;
  for (const AgentContentBlock& b : blocks) {
    std::string part =
        b.type == "diff" ? b.old_text + "\n" + b.new_text : FirstNonBlank({b.text, b.terminal_id});
    if (!Blank(part)) parts.push_back(std::move(part));
  }
  if (output && !output->empty()) parts.push_back(output->text());
  const std::string joined = strings::JoinStrings(parts, "\n");
  // Needed because SplitLines would count one line for an empty text.
  if (joined.empty()) return {};
  return {static_cast<int64_t>(joined.size()), static_cast<int64_t>(SplitLines(joined).size())};
}

// Computes a duration only for a call that has ended. In other states, or when either time does
// not parse, the old value is returned, which may be absent.
std::optional<json::Raw> ProjectedDurationMs(std::string_view start, std::string_view end,
                                             std::string_view status,
                                             const std::optional<json::Raw>& old) {
  if (status != "completed" && status != "failed" && status != "cancelled") return old;
  Result<Time> from = ParseRFC3339(strings::TrimSpace(start));
  Result<Time> to = ParseRFC3339(strings::TrimSpace(end));
  if (!from.ok() || !to.ok()) return old;
  // Whole milliseconds, cut and not rounded: 1.2349 s gives 1234. An end before the start gives 0
  // rather than a negative duration.
  const int64_t ms = std::max<int64_t>(0, (to->UnixNano() - from->UnixNano()) / 1000000);
  return JsonInt(ms);
}

// Shows one decimal below 10 KB and none from there on: 1023 gives "1023 B", 1536 gives "1.5 KB"
// and 20480 gives "20 KB". KB is the largest unit, so 1048576 reads "1024 KB".
std::string FormatProjectedByteCount(int64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", bytes);
  } else if (bytes < 10240) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}

// Leaves out what is unknown: "completed", 2 and 1536 give "状态：completed · 2 lines · 1.5 KB". With
// nothing known the result is empty, which lets the callers' FirstNonBlank move on.
std::string ProjectedToolSummary(std::string_view status, int64_t lines, int64_t bytes) {
  std::vector<std::string> parts;
  if (!Blank(status)) parts.push_back("状态：" + std::string(status));
  if (lines >= 1) parts.push_back(std::to_string(lines) + " lines");
  if (bytes > 0) parts.push_back(FormatProjectedByteCount(bytes));
  return strings::JoinStrings(parts, " · ");
}

// The normalised form serves only for the comparison; a status that is not in the list is returned
// as it was given, not normalised.
std::string NonTerminalProjectedRunStatus(std::string_view status) {
  const std::string s = agentcontracts::NormalizeRunStatus(status);
  if (s == "failed" || s == "paused" || s == "finished" || s == "cancelled" || s == "completed" ||
      s == "interrupted") {
    return "running";
  }
  return std::string(status);
}

// Strips the wrapping from the outside in, so the order matters: "Tool:srv/mcp__x__get_comment"
// loses "tool:", then the part up to the last slash, then the part up to the last "__", and
// "get_comment" gives "read".
std::string InferProjectedToolKind(std::string_view name) {
  std::string n = strings::ToLowerASCII(Trim(name));
  if (strings::HasPrefix(n, "tool:")) n = Trim(std::string_view(n).substr(5));
  if (size_t slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  if (size_t sep = n.rfind("__"); sep != std::string::npos) n = n.substr(sep + 2);
  if (n == "load_skill" || n == "get_comment" || n == "list_comments" || n == "list_projects" ||
      n == "get_project_config") {
    return "read";
  }
  if (n == "mutate_comment" || n == "update_project_config") return "edit";
  // Empty, not "other", for an unknown name; ProjectedToolKind skips it and tries the next
  // candidate.
  return "";
}

// Takes the first candidate that says something, trimmed. "other" is passed over like a blank, so
// "other", "", "read" gives "read", and "other" is returned only when nothing better is found.
std::string ProjectedToolKind(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const std::string t = Trim(c);
    if (!t.empty() && t != "other") return t;
  }
  return "other";
}

}  // namespace pluvo::service::agentapp::projection::internal
