#include "services/server/internal/domain/request_memo.h"

#include <utility>

namespace pluvo::domain {
namespace {

const ContextKey<std::shared_ptr<RequestMemo>> memo_key;

}  // namespace

void RequestMemo::End() {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> dropped;
  std::lock_guard lock(mu_);
  ended_ = true;
  dropped.swap(entries_);
}

std::shared_ptr<RequestMemo::Entry> RequestMemo::EntryFor(std::string_view key,
                                                          std::type_index type) {
  std::lock_guard lock(mu_);
  if (ended_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(key), std::make_shared<Entry>(type)).first;
  }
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
