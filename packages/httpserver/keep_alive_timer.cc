#include "packages/httpserver/keep_alive_timer.h"

#include <stop_token>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::httpserver::internal {

KeepAliveTimer& KeepAliveTimer::Shared() {
  static KeepAliveTimer timer;
  return timer;
}

KeepAliveTimer::KeepAliveTimer() = default;

void KeepAliveTimer::StartLocked() {
  if (thread_.joinable()) return;
  Result<std::jthread> started = StartThread([this](std::stop_token stop) { Run(stop); });
  if (!started.ok()) {
    // Streams stay open without their signs of life; the next client tries again.
    Log().Error("keep-alive timer could not start", {{"error", started.error()}});
    return;
  }
  thread_ = std::move(*started);
}

KeepAliveTimer::~KeepAliveTimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void KeepAliveTimer::Add(KeepAliveClient* client, TimePoint due) {
  std::lock_guard lock(mu_);
  if (at_.contains(client)) return;
  StartLocked();
  at_[client] = due;
  due_.emplace(due, client);
  // The thread wakes on its own by then: a stream opened and closed before the first due
  // time (most short answers) costs it no wake-up.
  if (due < wake_at_) wake_cv_.notify_one();
}

void KeepAliveTimer::Remove(KeepAliveClient* client) {
  std::unique_lock lock(mu_);
  auto it = at_.find(client);
  if (it != at_.end()) {
    due_.erase({it->second, client});
    at_.erase(it);
  }
  if (calling_ != client) return;
  // The call in progress must not bring it back.
  dropped_ = true;
  // A client that goes away inside its own call (its last owner let it go there) is not
  // touched again once the call returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  call_done_cv_.wait(lock, [&] { return calling_ != client; });
}

size_t KeepAliveTimer::Size() {
  std::lock_guard lock(mu_);
  return at_.size();
}

void KeepAliveTimer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_at_ = TimePoint::max();
      wake_cv_.wait(lock, stop, [&] { return !due_.empty(); });
      wake_at_ = TimePoint::min();
      continue;
    }
    TimePoint next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      // Woken early by an earlier client, or by the stop. Clients removed meanwhile leave
      // the wait as it is: it ends at next and finds what is due then.
      wake_at_ = next;
      wake_cv_.wait_until(lock, stop, next,
                          [&] { return !due_.empty() && due_.begin()->first < next; });
      wake_at_ = TimePoint::min();
      continue;
    }
    auto [due, client] = *due_.begin();
    due_.erase(due_.begin());
    at_.erase(client);
    calling_ = client;
    // Outside the lock: streams open and close while others are served.
    lock.unlock();
    std::optional<TimePoint> again = client->KeepAliveDue(std::chrono::steady_clock::now());
    lock.lock();
    calling_ = nullptr;
    if (again && !dropped_) {
      at_[client] = *again;
      due_.emplace(*again, client);
    }
    dropped_ = false;
    call_done_cv_.notify_all();
  }
}

}  // namespace pluvo::httpserver::internal
