/*
 * One mutex guards the two counts and the writer flag; one condition variable wakes both kinds of
 * waiter, and each rechecks its own condition.
 */
#include "services/server/internal/service/chat/project_gate.h"

namespace pluvo::service::chat {

void ProjectGate::LockShared() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

void ProjectGate::UnlockShared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) changed_.notify_all();
}

void ProjectGate::Lock() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so that LockShared calls arriving meanwhile already block.
  ++waiting_writers_;
  changed_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void ProjectGate::Unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  changed_.notify_all();
}

bool ProjectGate::ExclusiveWaiting() {
  std::lock_guard lock(mu_);
  return waiting_writers_ > 0;
}

}  // namespace pluvo::service::chat
