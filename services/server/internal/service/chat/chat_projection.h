// ChatProjection: how journal events become the chat view. The chat service folds each
// journalled event into per-run conversations and an activity list, flattens the
// conversations into one message list, cleans both lists, and prepares every answer for
// display through it.
//
//   std::shared_ptr<const ChatProjection> projection = MessageOnlyChatProjection();
//   AgentConversations conversations;
//   std::vector<AgentChatActivityRecord> activity;
//   projection->ProjectAgentEvent(conversations, activity, event);
//
// The agent application supplies the full projection (tools, plans, thoughts, cards);
// MessageOnlyChatProjection folds plain messages only and serves until it is assembled.
#pragma once

#include <memory>
#include <vector>

#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::chat {

class ChatProjection {
 public:
  virtual ~ChatProjection() = default;

  // Applies one event to the conversation of its run and to the activity list.
  virtual void ProjectAgentEvent(AgentConversations& conversations,
                                 std::vector<AgentChatActivityRecord>& activity,
                                 const agentcontracts::AgentEvent& event) const = 0;
  // The conversations in display order (created time text, else updated time, then run
  // id), their messages concatenated.
  virtual std::vector<AgentChatMessageRecord> FlattenConversationMessages(
      const AgentConversations& conversations) const = 0;
  // Ids, roles, kinds, statuses and times filled in; activity capped at 200 entries.
  virtual std::vector<AgentChatMessageRecord> NormalizeAgentChatMessages(
      std::vector<AgentChatMessageRecord> messages) const = 0;
  virtual std::vector<AgentChatActivityRecord> NormalizeAgentChatActivity(
      std::vector<AgentChatActivityRecord> activity) const = 0;
  // A copy fit to show; the input is not changed.
  virtual AgentChatStateResponse SanitizeAgentChatForDisplay(
      const AgentChatStateResponse& state) const = 0;
};

// The activity answered with a chat state: the newest records, so new activity always shows.
inline constexpr size_t kMaxChatActivity = 200;

// Ids, roles, kinds, statuses and times filled in ("streaming" shows as "complete", and an
// item an earlier version stored "cancelled" as a stopped tool call shows); every projection
// cleans its lists with these.
[[nodiscard]] std::vector<AgentChatMessageRecord> NormalizeAgentChatMessages(
    std::vector<AgentChatMessageRecord> messages);
// The newest kMaxChatActivity records with ids, kinds, labels and times filled in.
[[nodiscard]] std::vector<AgentChatActivityRecord> NormalizeAgentChatActivity(
    std::vector<AgentChatActivityRecord> records);

// User messages ("agent.user.message"), streamed and completed assistant messages
// ("agent.message.delta", "agent.message.completed") and run endings; every other event
// leaves the view unchanged, and display preparation changes nothing.
[[nodiscard]] std::shared_ptr<const ChatProjection> MessageOnlyChatProjection();

}  // namespace pluvo::service::chat
