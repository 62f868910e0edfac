// Interaction outcomes in the chat view: an answered or closed card marks every message that
// shows it and leaves one resolution message per interaction; a card emitted again shows the
// outcome already recorded.
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/service/agentapp/projection/chat_view_internal.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::service::agentapp::projection::internal {
namespace {

// Gives nullopt for an empty record as well as for one that does not parse, so callers handle both
// the same way.
std::optional<agentcontracts::AgentInteractionResolution> ReadResolution(const json::Raw& raw) {
  if (raw.empty()) return std::nullopt;
  agentcontracts::AgentInteractionResolution resolution;
  if (json::Unmarshal(raw.text(), &resolution, kLenient)) return std::nullopt;
  return resolution;
}

}  // namespace

// The id that ties a card to its outcome, or "" for a message without a readable version 1 card of
// either kind. A permission card has no interaction of its own, so its request id takes that role.
std::string ProjectedInteractionID(const Metadata& metadata) {
  auto it = metadata.find("card");
  if (it == metadata.end() || it->second.empty()) return "";
  agentcontracts::AgentCardPayload card;
  if (json::Unmarshal(it->second.text(), &card, kLenient) || card.version != 1) return "";
  if (card.kind == agentcontracts::kCardKindInteraction && card.interaction)
    return card.interaction->id;
  if (card.kind == agentcontracts::kCardKindPermission && card.permission) {
    return card.permission->request_id;
  }
  return "";
}

void ProjectInteractionResolution(Conversations& conversations,
                                  const agentcontracts::AgentEvent& event) {
  Conversation* c = EnsureProjectedConversation(conversations, event);
  // An event without an interaction id is dropped even if it carries a resolution. This keeps
  // interaction_id below from ever being empty.
  if (!c || !event.runtime || event.runtime->interaction_id.empty()) return;
  const agentcontracts::AgentRuntimeEvent& payload = *event.runtime;

  json::Raw resolution;
  std::string interaction_id;
  if (payload.resolution && !payload.resolution->empty()) {
    resolution = *payload.resolution;
    // The id inside the record wins over the event's, so the cards marked are those the record
    // speaks of.
    if (auto read = ReadResolution(resolution)) interaction_id = read->interaction_id;
    // An unreadable record still resolves the interaction the event names.
    if (interaction_id.empty()) interaction_id = payload.interaction_id;
  } else {
    // With no record supplied, one is made from the event: the resolved kind gives "submitted",
    // every other kind "closed", and the event's time becomes the time of resolution.
    agentcontracts::AgentInteractionResolution made{
        .interaction_id = payload.interaction_id,
        .status = payload.kind == agentcontracts::kRuntimeKindInteractionResolved ? "submitted"
                                                                                  : "closed",
        .resolved_at = event.created_at};
    resolution = json::Raw(json::Marshal(made));
    interaction_id = made.interaction_id;
  }

  const Metadata marked{{"interactionResolution", resolution}};
  for (Message& m : c->messages) {
    // Messages without a card yield "" and cannot match, because interaction_id is not empty here.
    if (ProjectedInteractionID(m.metadata) == interaction_id) {
      m.metadata = MergeMetadata(m.metadata, marked);
    }
  }
  // Derived from the interaction, so a second event for "q1" finds "interaction-resolution-q1"
  // again and replaces that message where it stands instead of adding another.
  const std::string id = "interaction-resolution-" + interaction_id;
  Message message{.id = id,
                  .turn_id = c->run_id,
                  .item_id = id,
                  .role = "assistant",
                  .content = "",
                  .kind = "runtime",
                  .created_at = event.created_at,
                  .status = "complete",
                  .metadata = marked};
  for (Message& m : c->messages) {
    if (m.id == id) {
      m = std::move(message);
      return;
    }
  }
  c->messages.push_back(std::move(message));
}

// Leaves the message unchanged if it shows no card or no recorded outcome names its interaction.
void RestoreProjectedInteractionResolution(Message& message, const Conversation& conversation) {
  const std::string id = ProjectedInteractionID(message.metadata);
  if (id.empty()) return;
  for (const Message& m : conversation.messages) {
    auto it = m.metadata.find("interactionResolution");
    if (it == m.metadata.end()) continue;
    std::optional<agentcontracts::AgentInteractionResolution> read = ReadResolution(it->second);
    // The loop does not stop at a match, so if several messages hold an outcome for this id, the
    // last one in the conversation is kept.
    if (read && read->interaction_id == id) {
      message.metadata["interactionResolution"] = json::Raw(json::Marshal(*read));
    }
  }
}

}  // namespace pluvo::service::agentapp::projection::internal
