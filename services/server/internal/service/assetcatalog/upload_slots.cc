#include "services/server/internal/service/assetcatalog/upload_slots.h"

#include <algorithm>

#include "packages/base/blocking_wait.h"

namespace pluvo::service::assetcatalog {

UploadSlots::Held& UploadSlots::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    slots_ = other.slots_;
    bytes_ = other.bytes_;
    other.slots_ = nullptr;
  }
  return *this;
}

void UploadSlots::Held::Release() {
  if (slots_ == nullptr) return;
  {
    std::lock_guard lock(slots_->mu_);
    slots_->free_ += bytes_;
  }
  slots_->cv_.notify_all();
  slots_ = nullptr;
}

Result<UploadSlots::Held> UploadSlots::Acquire(const Context& ctx, int64_t bytes) {
  const int64_t need = std::clamp<int64_t>(bytes, 1, capacity_);
  std::unique_lock lock(mu_);
  if (waiting_.empty() && free_ >= need) {
    free_ -= need;
    return Held(this, need);
  }
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  lock.unlock();
  // Registered before the lock is taken again: a context that has already ended runs the
  // callback at once, and the callback takes the lock so that no wake-up is lost.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  Error ended;
  {
    BlockingWait waiting;
    lock.lock();
    cv_.wait(lock, [&] { return (waiting_.front() == ticket && free_ >= need) || ctx.Done(); });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (ctx.Done()) {
      ended = ctx.Err();
    } else {
      free_ -= need;
    }
    lock.unlock();
    // The next in turn may fit in what is left, or was waiting behind this one.
    cv_.notify_all();
  }
  wake.Stop();
  if (ended) return ended;
  return Held(this, need);
}

size_t UploadSlots::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace pluvo::service::assetcatalog
