/*
 * Keeps one cancel function per trimmed task id under a mutex and numbers each registration from a
 * growing counter. The closure handed back erases the entry only while it still carries that
 * closure's number.
 */
#include "services/server/internal/service/generation/execution/cancellation_group.h"

#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::generation::execution {

std::function<void()> CancellationGroup::Register(std::string_view task_id,
                                                  std::function<void()> cancel) {
  std::string id = strings::TrimSpaceCopy(task_id);
  if (id.empty() || !cancel) return [] {};
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = ++token_;
    active_[id] = Entry{.token = token, .cancel = std::move(cancel)};
  }
  // The closure holds a plain pointer to the group, so the group must outlive it.
  return [this, id = std::move(id), token] {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = active_.find(id);
    if (it != active_.end() && it->second.token == token) active_.erase(it);
  };
}

void CancellationGroup::CancelActive(std::string_view task_id) {
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (id.empty()) return;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    // Copied out, because the entry may be replaced or erased once the lock is gone.
    cancel = it->second.cancel;
  }
  cancel();
}

}  // namespace pluvo::service::generation::execution
