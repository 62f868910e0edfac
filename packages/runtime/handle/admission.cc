/*
 * Counts admitted work under one mutex and ties each item's context to both its caller and a
 * shared cancellation; once Cancel has set closed_ the count can only fall, so Wait seeing zero is
 * final.
 */
#include "packages/runtime/handle/admission.h"

#include <memory>
#include <tuple>
#include <utility>

namespace pluvo::runtime::handle {

Admission::Admission() { std::tie(work_ctx_, work_cancel_) = WithCancel(Context::Background()); }

Result<Admission::Work> Admission::Begin(const Context& ctx) {
  Context work_ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrCanceled();
    ++active_;
    work_ctx = work_ctx_;
  }
  auto [derived, cancel] = WithCancel(ctx);
  auto registration = std::make_shared<CancelRegistration>(work_ctx.AfterCancel(cancel));
  auto done = [this, registration, cancel] {
    registration->Stop();
    cancel();
    // Notifying under the lock keeps Wait from returning, and an owner from destroying the gate,
    // while idle_ is still in use.
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  };
  return Work{std::move(derived), std::move(done)};
}

void Admission::Cancel() {
  std::unique_lock lock(mu_);
  closed_ = true;
  CancelFunc cancel = work_cancel_;
  // Unlocked first, so nothing that the cancellation sets off runs while mu_ is held.
  lock.unlock();
  cancel();
}

void Admission::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void Admission::Close() {
  Cancel();
  Wait();
}

bool Admission::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace pluvo::runtime::handle
