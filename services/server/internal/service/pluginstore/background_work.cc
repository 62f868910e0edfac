// The package manager's background work (the operation queue worker and the expiry of page
// sessions) and its shutdown, which ends that work and the plug-in tool sessions.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

constexpr std::chrono::seconds kPageSessionSweep{1};

}  // namespace

Service::~Service() {
  Close(Context::Background()).Ignore();
  if (background_.joinable()) background_.join();
  std::thread closer;
  {
    std::unique_lock lock(mu_);
    closer = std::move(closer_);
  }
  if (closer.joinable()) closer.join();
}

void Service::Start() {
  std::unique_lock lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  Context ctx;
  std::tie(ctx, cancel_) = WithCancel(Context::Background());
  Result<std::thread> background = StartThread<std::thread>([this, ctx, done = done_] {
    Result<std::thread> queue = StartThread<std::thread>([this, ctx] { RunOperationQueue(ctx); });
    if (queue.ok()) {
      while (!ctx.WaitFor(kPageSessionSweep)) ExpireUISessions(false);
      queue->join();
    } else {
      // One thread for both: operations run, and page sessions end at the close.
      RunOperationQueue(ctx);
    }
    done.Fire();
  });
  if (!background.ok()) {
    // Nothing runs in the background; a close does not wait for it.
    started_ = false;
    cancel_();
    Log().Error("plug-in background work could not start", {{"error", background.error()}});
    return;
  }
  background_ = std::move(*background);
}

void Service::ExpireUISessions(bool all) const {
  std::function<void(bool)> expire;
  {
    std::shared_lock lock(mu_);
    expire = hooks_.expire_ui_sessions;
  }
  if (expire) expire(all);
}

Error Service::Close(const Context& ctx) {
  OneShot close_done;
  bool first = false;
  bool started = false;
  std::vector<ToolSessionHandle> sessions;
  ToolHooks hooks;
  {
    std::unique_lock lock(mu_);
    if (!close_done_) {
      first = true;
      closed_ = true;
      close_done_ = OneShot();
      if (hooks_.tool_sessions) sessions = hooks_.tool_sessions();
      hooks = hooks_;
      started = started_;
      if (started_) cancel_();
      control_cancel_();
    }
    close_done = *close_done_;
  }
  if (first) {
    ExpireUISessions(true);
    for (const ToolSessionHandle& session : sessions) {
      if (session.cancel) session.cancel();
    }
    // The waiting runs apart, so a caller with a short deadline is not held.
    // Without a thread of its own the caller waits, whatever its deadline.
    std::thread closer =
        StartThreadOrRun<std::thread>([sessions, hooks, started, done = done_, close_done] {
          for (const ToolSessionHandle& session : sessions) {
            if (session.close) session.close();
          }
          if (hooks.wait_tool_opening) hooks.wait_tool_opening();
          if (hooks.close_controls) hooks.close_controls(Context::Background());
          if (started) done.Wait();
          close_done.Fire();
        });
    std::unique_lock lock(mu_);
    closer_ = std::move(closer);
  }
  if (close_done.WaitOrEnd(ctx)) return Error();
  return ctx.Err();
}

}  // namespace pluvo::service::pluginstore
