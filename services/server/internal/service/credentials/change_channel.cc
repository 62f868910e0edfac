/*
 * Passes the latest credential change between threads through one slot guarded by a mutex, with a
 * condition variable to wake waiting readers.
 */
#include "services/server/internal/service/credentials/change_channel.h"

namespace pluvo::service::credentials {

void ChangeChannel::Offer(Change change) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = change;
  }
  cv_.notify_all();
}

std::optional<Change> ChangeChannel::TryReceive() {
  std::lock_guard lock(mu_);
  std::optional<Change> change = pending_;
  pending_.reset();
  return change;
}

std::optional<Change> ChangeChannel::Receive(const Context& ctx) {
  // The context's end must wake the wait below.
  CancelRegistration wake = ctx.AfterCancel([this] {
    // Taking mu_ keeps this notification from falling between the waiter's check of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // A change still pending is returned even if the channel has closed or ctx has ended.
  cv_.wait(lock, [&] { return pending_.has_value() || closed_ || ctx.Done(); });
  std::optional<Change> change = pending_;
  pending_.reset();
  // The callback locks mu_, so holding it during Stop could deadlock if Stop waits for a running
  // callback.
  lock.unlock();
  wake.Stop();
  return change;
}

void ChangeChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ChangeChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace pluvo::service::credentials
