// The operations the chat view's folds share: conversation lookup, message ids and
// semantics, traces, activity records and the metadata helpers, and the runtime and
// interaction folds that ProjectAgentEvent hands events to. Only the projection's own files
// and tests include this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::projection::internal {

using Conversations = chat::AgentConversations;
using Conversation = chat::AgentConversationRecord;
using Message = chat::AgentChatMessageRecord;
using Activity = chat::AgentChatActivityRecord;
using Metadata = std::map<std::string, json::Raw>;

// Payloads are read for the fields the view needs; producers may add others.
inline constexpr json::DecodeOptions kLenient{.allow_unknown_fields = true};

[[nodiscard]] std::string Trim(std::string_view text);
[[nodiscard]] bool Blank(std::string_view text);
// The first text that is not blank, as it is; empty when all are.
[[nodiscard]] std::string FirstNonBlank(std::initializer_list<std::string_view> texts);
[[nodiscard]] std::string Now();

// The event's conversation (run id, else session id, trimmed), created when missing; null
// for a blank key. The pointer stays valid until the map loses that key.
Conversation* EnsureProjectedConversation(Conversations& conversations,
                                          const agentcontracts::AgentEvent& event);
// The same, except that an event without run and session goes to "project-ui".
Conversation* EnsureProjectedUIConversation(Conversations& conversations,
                                            const agentcontracts::AgentEvent& event);

[[nodiscard]] std::string MessageIDForEvent(std::string_view prefix,
                                            const agentcontracts::AgentEvent& event);
void ApplyProjectedMessageSemantics(Message& message, const agentcontracts::AgentEvent& event);
// The streaming assistant text, if any, takes the status and stops streaming.
// The message closed, if one was streaming.
Message* CloseStreamingMessage(Conversation& conversation, std::string_view status = "complete");

void AppendProjectedTrace(Conversations& conversations, std::string_view kind,
                          std::string_view title, std::string_view content, std::string_view status,
                          const agentcontracts::AgentEvent& event);
// The activity's id comes from its event, so every projection of one journal (on any
// instance, after any restart) names it alike.
void AppendProjectedActivity(std::vector<Activity>& activity, std::string_view kind,
                             std::string_view label, std::string_view detail,
                             const agentcontracts::AgentEvent& event);

// Metadata values are encoded JSON.
[[nodiscard]] json::Raw JsonText(std::string_view text);
[[nodiscard]] json::Raw JsonInt(int64_t n);
// The trimmed text of a text value; empty for anything else.
[[nodiscard]] std::string MetadataString(const Metadata& metadata, std::string_view key);
// The value as stored, or none when absent or blank text.
[[nodiscard]] std::optional<json::Raw> MetadataRawMessage(const Metadata& metadata,
                                                          std::string_view key);
// The first value that is not empty, blank or null.
[[nodiscard]] std::optional<json::Raw> FirstNonEmptyRawMessage(
    std::initializer_list<const std::optional<json::Raw>*> values);
// Absent, blank text, empty raw JSON or an empty list.
[[nodiscard]] bool IsEmptyMetadataValue(const json::Raw& value);
// Base's non-empty entries, overlaid by overlay's non-empty ones.
[[nodiscard]] Metadata MergeMetadata(const Metadata& base, const Metadata& overlay);
// {toolName: label, outputResult: detail}, or none when both are blank.
[[nodiscard]] Metadata MetadataForProjectedMessage(std::string_view label, std::string_view detail);

// "agent.runtime" events.
void ProjectRuntimeEvent(Conversations& conversations, std::vector<Activity>& activity,
                         const agentcontracts::AgentEvent& event);
// Whole milliseconds from start to end once the status is terminal; else old.
[[nodiscard]] std::optional<json::Raw> ProjectedDurationMs(std::string_view start,
                                                           std::string_view end,
                                                           std::string_view status,
                                                           const std::optional<json::Raw>& old);
struct OutputSize {
  int64_t bytes = 0;
  int64_t lines = 0;
};
[[nodiscard]] OutputSize MeasureProjectedOutput(
    const std::vector<agentcontracts::AgentContentBlock>& blocks,
    const std::optional<json::Raw>& output);
[[nodiscard]] std::string ProjectedToolSummary(std::string_view status, int64_t lines,
                                               int64_t bytes);
[[nodiscard]] std::string FormatProjectedByteCount(int64_t bytes);
[[nodiscard]] std::string NonTerminalProjectedRunStatus(std::string_view status);
[[nodiscard]] std::string InferProjectedToolKind(std::string_view name);
[[nodiscard]] std::string ProjectedToolKind(std::initializer_list<std::string_view> candidates);

// Interaction outcomes: "interactionResolved" and "interactionClosed" runtime events mark the
// cards they answer and leave one resolution message; a card shown again takes the outcome.
void ProjectInteractionResolution(Conversations& conversations,
                                  const agentcontracts::AgentEvent& event);
void RestoreProjectedInteractionResolution(Message& message, const Conversation& conversation);
// The interaction id of a version-1 interaction card or the request id of a permission card.
[[nodiscard]] std::string ProjectedInteractionID(const Metadata& metadata);

}  // namespace pluvo::service::agentapp::projection::internal
