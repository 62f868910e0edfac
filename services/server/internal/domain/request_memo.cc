/*
 * Finds and shares the per-request answer entries, and attaches the memo to a context. The map and
 * flags are guarded by mu_, each answer by its entry's own lock, so a slow question holds up only
 * steps with the same key.
 */
#include "services/server/internal/domain/request_memo.h"

#include <utility>

namespace pluvo::domain {
namespace {

const ContextKey<std::shared_ptr<RequestMemo>> memo_key;

}  // namespace

void RequestMemo::End() {
  std::lock_guard lock(mu_);
  // The entries stay in place, so Carry still finds the kept answers after the end.
  ended_ = true;
}

std::shared_ptr<RequestMemo> RequestMemo::Carry() {
  auto carried = std::make_shared<RequestMemo>();
  carried->carried_ = true;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // An answer is written once, under its entry's lock (taken here without mu_, which a step
  // still asking may need), and never changed after.
  for (auto& [key, entry] : entries) {
    // Waits for a question in progress, so Carry can block until that step is done.
    std::lock_guard answered(entry->ask_mu);
    if (entry->answer) carried->entries_.emplace(key, std::move(entry));
  }
  return carried;
}

std::shared_ptr<RequestMemo::Entry> RequestMemo::EntryFor(std::string_view key,
                                                          std::type_index type) {
  std::lock_guard lock(mu_);
  if (ended_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (carried_) return nullptr;
    it = entries_.emplace(std::string(key), std::make_shared<Entry>(type)).first;
  }
  // A key already used for another type yields null, so the caller asks for itself instead of
  // casting a foreign answer.
  if (it->second->type != type) return nullptr;
  return it->second;
}

Context WithRequestMemo(const Context& ctx, std::shared_ptr<RequestMemo> memo) {
  return WithValue(ctx, memo_key, std::move(memo));
}

RequestMemo* RequestMemoFrom(const Context& ctx) {
  const std::shared_ptr<RequestMemo>* memo = ctx.Value(memo_key);
  return memo == nullptr ? nullptr : memo->get();
}

}  // namespace pluvo::domain
