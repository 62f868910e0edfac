// Run diagnostics read from the chat view: how long a run waited for the user, its tool
// messages and its last messages.
#include <map>
#include <set>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::service::chat {
namespace {

constexpr size_t kDebugMessageLimit = 200;

// The parts of a card and of an interaction resolution that timing reads; the rest of
// either is ignored.
struct TimingPermission {
  std::string request_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("requestId", &TimingPermission::request_id));
};
struct TimingInteraction {
  std::string id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &TimingInteraction::id));
};
struct TimingCard {
  int64_t version = 0;
  std::string kind;
  std::optional<TimingPermission> permission;
  std::string expires_at;
  std::optional<TimingInteraction> interaction;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &TimingCard::version), json::Field("kind", &TimingCard::kind),
      json::Field("permission", &TimingCard::permission),
      json::Field("expiresAt", &TimingCard::expires_at),
      json::Field("interaction", &TimingCard::interaction));
};
struct TimingResolution {
  std::string interaction_id;
  std::string resolved_at;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("interactionId", &TimingResolution::interaction_id),
                      json::Field("resolvedAt", &TimingResolution::resolved_at));
};

// What one message contributes to timing. Either part stays unset when the message does not carry
// it.
struct TimingMetadata {
  std::optional<TimingCard> card;
  std::optional<TimingResolution> resolution;
};

// False when a present value does not decode.
template <typename T>
bool DecodeMetadata(const AgentChatMessageRecord& message, const std::string& key,
                    std::optional<T>* out) {
  // An absent key, an empty value and a JSON null all count as not present: the call succeeds and
  // leaves out unset.
  auto it = message.metadata.find(key);
  if (it == message.metadata.end() || it->second.empty() || it->second.text() == "null") {
    return true;
  }
  // Decoded into a local first, so a value that fails halfway never reaches out.
  T value;
  if (json::Unmarshal(it->second.text(), &value, {.allow_unknown_fields = true})) return false;
  *out = std::move(value);
  return true;
}

std::vector<AgentChatMessageRecord> Sanitized(const ChatProjection& projection,
                                              std::vector<AgentChatMessageRecord> messages) {
  // The projection sanitizes a whole chat state, so the messages travel inside an otherwise
  // default one.
  AgentChatStateResponse state;
  state.messages = std::move(messages);
  return projection.SanitizeAgentChatForDisplay(state).messages;
}

}  // namespace

// Looks one run up in the session's cached view and returns a copy, which callers may change or
// move from after the locks are gone. An unknown session or run is not an error: it gives an empty
// record with found left false.
Result<AgentConversationRecord> Service::RunConversation(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view session_id,
                                                         std::string_view run_id, bool* found) {
  *found = false;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string session = strings::TrimSpaceCopy(session_id);
  // The gate is taken before mu_, so that waiting out a suspension of this project does not keep
  // mu_ from callers working on other projects.
  SharedGateHold hold(GateFor(project));
  if (init_error_) return init_error_;
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const CachedChatView> view,
                         ChatViewLocked(ctx, project, session));
  if (!view) return AgentConversationRecord{};
  auto conversation = view->conversations.find(strings::TrimSpaceCopy(run_id));
  if (conversation == view->conversations.end()) return AgentConversationRecord{};
  *found = true;
  return conversation->second;
}

// Turns the cards of a run into intervals spent waiting for the user. A first pass decodes the
// metadata and collects the resolutions by id, since the message that resolves a card may come
// after it; a second pass pairs the cards with them. Unreadable data does not fail the call but
// sets partial, which tells the caller that the intervals may be incomplete. Intervals follow
// message order and are not merged where they overlap.
Result<WaitReading> Service::ReadRunInteractionWaits(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view session_id,
                                                     std::string_view run_id, Time until) {
  bool found = false;
  PLUVO_ASSIGN_OR_RETURN(AgentConversationRecord conversation,
                         RunConversation(ctx, project_id, session_id, run_id, &found));
  WaitReading reading;
  if (!found) {
    reading.partial = true;
    return reading;
  }

  // Indexed like conversation.messages, so the second pass can reuse the decoded cards.
  std::vector<TimingMetadata> timing(conversation.messages.size());
  std::map<std::string, Time> resolved;
  for (size_t i = 0; i < conversation.messages.size(); ++i) {
    const AgentChatMessageRecord& message = conversation.messages[i];
    if (!DecodeMetadata(message, "card", &timing[i].card) ||
        !DecodeMetadata(message, "interactionResolution", &timing[i].resolution)) {
      reading.partial = true;
      // Clears a part that did decode too, so the second pass sees no card for this message.
      timing[i] = TimingMetadata{};
      continue;
    }
    if (!timing[i].resolution) continue;
    Result<Time> at = ParseRFC3339(timing[i].resolution->resolved_at);
    if (!at.ok()) {
      reading.partial = true;
      continue;
    }
    // If an id is resolved more than once, the last message to do so wins.
    resolved[timing[i].resolution->interaction_id] = *at;
  }

  std::set<std::string> seen;
  for (size_t i = 0; i < conversation.messages.size(); ++i) {
    const std::optional<TimingCard>& card = timing[i].card;
    // Cards of another version are passed over without setting partial.
    if (!card || card->version != 1) continue;
    std::string key;
    if (card->kind == "interaction" && card->interaction) {
      key = card->interaction->id;
    } else if (card->kind == "permission" && card->permission) {
      key = card->permission->request_id;
    } else {
      continue;
    }
    // Without an id the card can be neither matched to a resolution nor checked for repeats.
    if (key.empty()) {
      reading.partial = true;
      continue;
    }
    // Only the first card with an id counts, so a card shown again does not add the same wait
    // twice.
    if (!seen.insert(key).second) continue;
    Result<Time> start = ParseRFC3339(conversation.messages[i].created_at);
    if (!start.ok()) {
      reading.partial = true;
      continue;
    }
    // The wait ends at the earliest of until, the resolution and the expiry. A card created at
    // 10:00 that expires at 10:05 and is resolved at 10:07, read with until 10:30, gives 10:00 to
    // 10:05.
    Time end = until;
    if (auto r = resolved.find(key); r != resolved.end() && r->second.Before(until)) {
      end = r->second;
    }
    if (!card->expires_at.empty()) {
      Result<Time> expires = ParseRFC3339(card->expires_at);
      if (!expires.ok()) {
        // The interval is still recorded, with the end known so far.
        reading.partial = true;
      } else if (expires->Before(end)) {
        end = *expires;
      }
    }
    // Drops waits of zero or negative length, such as that of a card created after until.
    if (end.After(*start)) reading.intervals.push_back({*start, end});
  }
  return reading;
}

Result<std::vector<AgentChatMessageRecord>> Service::ReadRunToolMessages(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id) {
  bool found = false;
  PLUVO_ASSIGN_OR_RETURN(AgentConversationRecord conversation,
                         RunConversation(ctx, project_id, session_id, run_id, &found));
  std::vector<AgentChatMessageRecord> tools;
  for (AgentChatMessageRecord& message : conversation.messages) {
    // Moves out of the copy RunConversation returned, so the cached view keeps its messages.
    if (message.kind == "tool") tools.push_back(std::move(message));
  }
  return Sanitized(*projection_, std::move(tools));
}

// Returns the last messages of a run, with a flag that says whether earlier ones were left out.
Result<std::pair<std::vector<AgentChatMessageRecord>, bool>> Service::ReadRunDebugMessages(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id) {
  bool found = false;
  PLUVO_ASSIGN_OR_RETURN(AgentConversationRecord conversation,
                         RunConversation(ctx, project_id, session_id, run_id, &found));
  std::vector<AgentChatMessageRecord>& messages = conversation.messages;
  const bool truncated = messages.size() > kDebugMessageLimit;
  // Cuts from the front to keep the newest: of 250 messages the first 50 go. Done before
  // sanitizing, so the projection handles at most kDebugMessageLimit messages.
  if (truncated) messages.erase(messages.begin(), messages.end() - kDebugMessageLimit);
  return std::make_pair(Sanitized(*projection_, std::move(messages)), truncated);
}

}  // namespace pluvo::service::chat
