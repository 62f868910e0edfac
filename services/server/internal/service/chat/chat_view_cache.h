// ChatViewCache: the projected chat views of sessions, kept so that a reader of a session
// only folds the journal lines written since the last read, within a bound in bytes. A view
// larger than kMaxCachedChatViewBytes is not kept (its session is projected from its journal
// on every read), and the least recently used views go once all of them together would hold
// more than kChatViewCacheBytes. Not thread-safe: the chat service's mutex guards it.
//
//   ChatViewCache cache;
//   cache.Put(path, std::make_shared<CachedChatView>(std::move(view)));
//   if (std::shared_ptr<const CachedChatView> view = cache.Find(path)) Show(view->state);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::chat {

// Sessions are read again and again while they are worked in, and most stay far below this;
// a view of this size projects from its journal in a fraction of a second, so one larger
// costs its reader little beside sending it, and long answers stay on disk instead of in
// memory for as long as the server runs.
inline constexpr size_t kMaxCachedChatViewBytes = 4 << 20;
// All cached views together: the working set of a busy workspace or a hosted instance's
// signed-in users (hundreds of ordinary sessions), a small share of the server's memory.
inline constexpr size_t kChatViewCacheBytes = 16 << 20;
// Views kept at most, however small: each also costs its key and record beside what is
// counted, and a hosted instance keeps opening sessions that nobody reads again.
inline constexpr size_t kMaxCachedChatViews = 256;

// One session's view as projected up to a journal line, and where that line ended.
struct CachedChatView {
  AgentChatStateResponse state;  // without the running flag
  AgentConversations conversations;
  int64_t last_sequence = 0;
  int64_t file_offset = 0;
  std::string epoch;  // of the database journal it was read from
};

// The bytes a view holds as counted for the bound: its records and every text in them.
[[nodiscard]] size_t CountedBytes(const CachedChatView& view);

class ChatViewCache {
 public:
  explicit ChatViewCache(size_t max_view_bytes = kMaxCachedChatViewBytes,
                         size_t total_bytes = kChatViewCacheBytes,
                         size_t max_views = kMaxCachedChatViews)
      : max_view_bytes_(max_view_bytes), total_bytes_(total_bytes), max_views_(max_views) {}

  // The view kept under the key, now the most recently used; null when none is.
  [[nodiscard]] std::shared_ptr<const CachedChatView> Find(const std::string& key);
  // Keeps the view under the key in place of the one there, unless it is too large to keep
  // (then the key keeps none), and lets the least recently used others go to stay within
  // the total and the number of views.
  void Put(const std::string& key, std::shared_ptr<const CachedChatView> view);
  void Erase(const std::string& key);
  void EraseIf(const std::function<bool(const std::string& key)>& matches);

  // What the kept views hold together, counted as CountedBytes counts.
  [[nodiscard]] size_t Bytes() const { return bytes_; }
  [[nodiscard]] size_t Size() const { return slots_.size(); }

 private:
  struct Slot {
    std::shared_ptr<const CachedChatView> view;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  using Slots = std::map<std::string, Slot>;

  Slots::iterator EraseSlot(Slots::iterator it);

  size_t max_view_bytes_;
  size_t total_bytes_;
  size_t max_views_;
  Slots slots_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace pluvo::service::chat
