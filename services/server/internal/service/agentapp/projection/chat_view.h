// The chat view of an agent session, folded from its journal: per-run conversations of user
// and assistant messages, tool calls, runtime logs, plans, thoughts and cards, and the flat
// activity log of the session. Nothing here keeps state; every function works on the
// caller's map and list, which must not be shared between threads while they run.
//
//   chat::AgentConversations conversations;
//   std::vector<chat::AgentChatActivityRecord> activity;
//   for (const agentcontracts::AgentEvent& event : journal) {
//     projection::ProjectAgentEvent(conversations, activity, event);
//   }
//   auto messages = projection::NormalizeAgentChatMessages(
//       projection::FlattenConversationMessages(conversations));
//
// AgentChatProjection() hands the same functions to the chat service.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/chat/chat_projection.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::projection {

inline constexpr std::string_view kAgentConversationName = "Quorvel Pluvo Agent";
inline constexpr std::string_view kUIConversationKey = "project-ui";
inline constexpr std::string_view kUIConversationName = "系统确认";
// The status of an assistant text, thought or tool call that a run left open when it was cut
// short by something other than the user (a restart, a shutdown), and of a text a fault cut
// (its metadata status says so too); the cut run's other messages keep "complete". What the
// user stopped reads "complete" with metadata status "cancelled".
inline constexpr std::string_view kInterruptedMessageStatus = "interrupted";
using chat::kMaxChatActivity;

// Folds one event into the conversation of its run (or session) and the activity list.
void ProjectAgentEvent(chat::AgentConversations& conversations,
                       std::vector<chat::AgentChatActivityRecord>& activity,
                       const agentcontracts::AgentEvent& event);

// The conversations by the instant they were created (else last updated), then run id;
// times that do not parse come first, in text order.
[[nodiscard]] std::vector<const chat::AgentConversationRecord*> OrderedConversationRecords(
    const chat::AgentConversations& conversations);
// Their messages concatenated in that order.
[[nodiscard]] std::vector<chat::AgentChatMessageRecord> FlattenConversationMessages(
    const chat::AgentConversations& conversations);

// The chat service's cleaning of both lists.
using chat::NormalizeAgentChatActivity;
using chat::NormalizeAgentChatMessages;

// Orders two event times by the instant they name; a text that does not parse sorts before
// every one that does, and two such texts by their bytes. Negative, zero or positive.
[[nodiscard]] int CompareEventTimes(std::string_view a, std::string_view b);

// The chat service's projection: the functions above and the display sanitising.
[[nodiscard]] std::shared_ptr<const chat::ChatProjection> AgentChatProjection();

}  // namespace pluvo::service::agentapp::projection
