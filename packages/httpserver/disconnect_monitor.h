// DisconnectMonitor: one thread that watches every open connection for the peer hanging
// up, and cancels the context of the request that connection is serving, so that a
// handler waiting on events notices a client that went away without writing to it.
// Internal to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "packages/base/result.h"
#include "packages/httpserver/connection.h"

namespace pluvo::httpserver::internal {

class DisconnectMonitor {
 public:
  static Result<std::unique_ptr<DisconnectMonitor>> Start();
  ~DisconnectMonitor();

  // Watches conn until Remove; the id names it there.
  uint64_t Add(Connection* conn);
  void Remove(uint64_t id);
  // Calls fn for every watched connection, under the monitor's lock.
  void ForEach(const std::function<void(Connection*)>& fn);
  size_t Size();

 private:
  DisconnectMonitor(int epoll_fd, int wake_fd);
  void Run(std::stop_token stop);

  const int epoll_fd_;
  const int wake_fd_;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Connection*> connections_;
  std::jthread thread_;
};

}  // namespace pluvo::httpserver::internal
