#include "services/server/internal/service/assetcatalog/upload_slots.h"

namespace pluvo::service::assetcatalog {

UploadSlots::Held& UploadSlots::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    slots_ = other.slots_;
    other.slots_ = nullptr;
  }
  return *this;
}

void UploadSlots::Held::Release() {
  if (slots_ == nullptr) return;
  {
    std::lock_guard lock(slots_->mu_);
    ++slots_->free_;
  }
  slots_->cv_.notify_one();
  slots_ = nullptr;
}

Result<UploadSlots::Held> UploadSlots::Acquire(const Context& ctx) {
  // Registered before the lock is taken: a context that has already ended runs the
  // callback at once, and the callback takes the lock so that no wake-up is lost.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  // A slot that became free just as the context ended is left for the next waiter.
  if (ctx.Done()) {
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  --free_;
  lock.unlock();
  wake.Stop();
  return Held(this);
}

}  // namespace pluvo::service::assetcatalog
