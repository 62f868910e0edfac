/*
 * Watches connections' sockets for a hang-up on one epoll thread. Add maps a fresh id to a
 * connection and registers its descriptor under that id; Run looks the id up again when an event
 * arrives and cancels what MarkPeerGone returns. The map is shared under mu_, so an event that
 * arrives after Remove finds no entry and touches no connection.
 */
#include "packages/httpserver/disconnect_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/thread_start.h"

namespace pluvo::httpserver::internal {
namespace {
// Connection ids count up from 1, so 0 can mark the eventfd.
constexpr uint64_t kWakeId = 0;
}  // namespace

Result<std::unique_ptr<DisconnectMonitor>> DisconnectMonitor::Start() {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return Errorf("http server: epoll: %s", std::strerror(errno));
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(epoll_fd);
    return Errorf("http server: eventfd: %s", std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  std::unique_ptr<DisconnectMonitor> monitor(new DisconnectMonitor(epoll_fd, wake_fd));
  Result<std::jthread> thread =
      StartThread([m = monitor.get()](std::stop_token stop) { m->Run(stop); });
  if (!thread.ok()) return Errorf("http server: disconnect monitor: %w", thread.error());
  monitor->thread_ = std::move(*thread);
  return monitor;
}

DisconnectMonitor::DisconnectMonitor(int epoll_fd, int wake_fd)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

// The stop is requested before the write, so the woken thread sees it; the join comes before the
// descriptors it waits on are closed.
DisconnectMonitor::~DisconnectMonitor() {
  thread_.request_stop();
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

uint64_t DisconnectMonitor::Add(Connection* conn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  connections_[id] = conn;
  // Without one-shot, a hung-up socket would be reported again on every wait until Remove.
  epoll_event ev{};
  // Only the hang-up counts: data of a next request is no reason to wake.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd(), &ev);
  return id;
}

// Needs the connection alive with its descriptor still open. A cancel already taken by Run may
// still run after this returns.
void DisconnectMonitor::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd(), nullptr);
  connections_.erase(it);
}

// fn must not call Add, Remove or Size: the mutex is not recursive.
void DisconnectMonitor::ForEach(const std::function<void(Connection*)>& fn) {
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : connections_) fn(conn);
}

size_t DisconnectMonitor::Size() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void DisconnectMonitor::Run(std::stop_token stop) {
  std::vector<epoll_event> events(64);
  while (!stop.stop_requested()) {
    // No timeout: at shutdown the eventfd write ends the wait.
    int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) continue;
      CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = connections_.find(id);
        if (it != connections_.end()) cancel = it->second->MarkPeerGone();
      }
      // Outside the lock: cancellation runs the context's callbacks.
      cancel();
    }
  }
}

}  // namespace pluvo::httpserver::internal
