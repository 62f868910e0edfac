/*
 * Runs the current thread's hooks around a wait, from constructor to destructor; a null hook is
 * skipped.
 */
#include "packages/base/blocking_wait.h"

namespace pluvo {
namespace {

thread_local BlockingWait::Hooks t_hooks;

}  // namespace

BlockingWait::BlockingWait() {
  if (t_hooks.enter == nullptr) return;
  t_hooks.enter();
  entered_ = true;
}

BlockingWait::~BlockingWait() {
  // Leave runs only after an enter, and not if the hooks were cleared meanwhile.
  if (entered_ && t_hooks.leave != nullptr) t_hooks.leave();
}

void BlockingWait::SetThreadHooks(Hooks hooks) { t_hooks = hooks; }

QueueWait::QueueWait() {
  if (t_hooks.queue_enter == nullptr) return;
  t_hooks.queue_enter();
  entered_ = true;
}

QueueWait::~QueueWait() {
  if (entered_ && t_hooks.queue_leave != nullptr) t_hooks.queue_leave();
}

}  // namespace pluvo
