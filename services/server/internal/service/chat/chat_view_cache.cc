/*
 * Weighs chat views in bytes and keeps the recently used ones under three limits: the size of one
 * view, the total, and their number. The counting helpers add up record sizes and text lengths,
 * and Put charges that sum plus the key's length to a slot. Every removal goes through EraseSlot,
 * which gives the charge back, so bytes_ equals the sum over the slots.
 */
#include "services/server/internal/service/chat/chat_view_cache.h"

#include <algorithm>

namespace pluvo::service::chat {
namespace {

size_t MessageBytes(const AgentChatMessageRecord& m) {
  // Lengths are counted, not capacities, and container overhead is left out, so the sum is an
  // estimate.
  size_t n = sizeof m + m.id.size() + m.turn_id.size() + m.item_id.size() + m.role.size() +
             m.content.size() + m.kind.size() + m.phase.size() + m.title.size() +
             m.created_at.size() + m.status.size();
  for (const auto& [key, value] : m.metadata) n += key.size() + value.text().size();
  return n;
}

size_t MessagesBytes(const std::vector<AgentChatMessageRecord>& messages) {
  size_t n = 0;
  for (const AgentChatMessageRecord& m : messages) n += MessageBytes(m);
  return n;
}

size_t StateBytes(const AgentChatStateResponse& s) {
  size_t n = sizeof s + s.project_id.size() + s.session_id.size() + s.last_event_id.size() +
             s.updated_at.size() + MessagesBytes(s.messages);
  for (const AgentChatActivityRecord& a : s.activity) {
    n += sizeof a + a.id.size() + a.kind.size() + a.label.size() + a.detail.size() +
         a.created_at.size();
  }
  for (const json::Raw& p : s.pending_permissions) n += sizeof p + p.text().size();
  return n;
}

size_t ConversationBytes(const std::string& key, const AgentConversationRecord& c) {
  size_t n = sizeof c + key.size() + c.run_id.size() + c.name.size() + c.status.size() +
             c.prompt.size() + c.streaming_message_id.size() + c.created_at.size() +
             c.updated_at.size() + MessagesBytes(c.messages);
  for (const std::string& child : c.children) n += sizeof child + child.size();
  return n;
}

}  // namespace

size_t CountedBytes(const CachedChatView& view) {
  size_t n = sizeof view + view.epoch.size() + StateBytes(view.state);
  for (const auto& [key, conversation] : view.conversations) {
    n += ConversationBytes(key, conversation);
  }
  return n;
}

std::shared_ptr<const CachedChatView> ChatViewCache::Find(const std::string& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  // Each stamp is a new clock value, so no two slots tie for oldest.
  it->second.used = ++clock_;
  return it->second.view;
}

void ChatViewCache::Put(const std::string& key, std::shared_ptr<const CachedChatView> view) {
  // The old slot goes first, so its bytes are not counted against its successor, and a null or
  // oversized view leaves the key empty.
  Erase(key);
  if (!view) return;
  const size_t bytes = CountedBytes(*view) + key.size();
  // Without this check a view that can never fit would empty the cache in the loop below.
  if (bytes > max_view_bytes_ || bytes > total_bytes_ || max_views_ == 0) return;
  while ((bytes_ + bytes > total_bytes_ || slots_.size() >= max_views_) && !slots_.empty()) {
    auto oldest = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    EraseSlot(oldest);
  }
  slots_.emplace(key, Slot{.view = std::move(view), .bytes = bytes, .used = ++clock_});
  bytes_ += bytes;
}

void ChatViewCache::Erase(const std::string& key) {
  if (auto it = slots_.find(key); it != slots_.end()) EraseSlot(it);
}

void ChatViewCache::EraseIf(const std::function<bool(const std::string& key)>& matches) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    it = matches(it->first) ? EraseSlot(it) : std::next(it);
  }
}

ChatViewCache::Slots::iterator ChatViewCache::EraseSlot(Slots::iterator it) {
  // Subtracted first, since erase destroys the slot.
  bytes_ -= it->second.bytes;
  return slots_.erase(it);
}

}  // namespace pluvo::service::chat
