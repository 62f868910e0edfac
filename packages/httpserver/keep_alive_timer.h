// KeepAliveTimer: one thread that keeps every quiet event stream of the process alive, so
// that an open stream costs no thread of its own for it. Each client says, when its time
// comes, when it wants to be called next (or that it is done); the calls must not block,
// because one slow client would hold up every other stream. Internal to the server.
//
//   KeepAliveTimer::Shared().Add(&stream, now + interval);
//   ...
//   KeepAliveTimer::Shared().Remove(&stream);   // waits for a call in progress
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace pluvo::httpserver::internal {

class KeepAliveClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~KeepAliveClient() = default;
  // Its time has come: does its work without blocking and gives the time of its next call,
  // or nothing when it needs no more.
  virtual std::optional<TimePoint> KeepAliveDue(TimePoint now) = 0;
};

class KeepAliveTimer {
 public:
  using TimePoint = KeepAliveClient::TimePoint;

  // The process's timer; its thread starts with the first client and is joined at exit.
  static KeepAliveTimer& Shared();

  KeepAliveTimer();
  ~KeepAliveTimer();
  KeepAliveTimer(const KeepAliveTimer&) = delete;
  KeepAliveTimer& operator=(const KeepAliveTimer&) = delete;

  // Calls client at due, and then whenever it asks, until Remove.
  void Add(KeepAliveClient* client, TimePoint due);
  // After Remove returns the timer no longer calls client, nor is it inside a call (unless
  // Remove was called from inside that very call).
  void Remove(KeepAliveClient* client);
  // Clients registered now.
  size_t Size();

 private:
  void Run(std::stop_token stop);
  // Starts the thread unless it runs.
  void StartLocked();

  std::mutex mu_;
  std::condition_variable_any wake_cv_;
  std::condition_variable call_done_cv_;
  std::set<std::pair<TimePoint, KeepAliveClient*>> due_;
  std::unordered_map<KeepAliveClient*, TimePoint> at_;
  // When the thread wakes without being told (max: it waits for a first client; min: it
  // is not waiting), so that Add wakes it only for a client due before then.
  TimePoint wake_at_ = TimePoint::min();
  KeepAliveClient* calling_ = nullptr;
  bool dropped_ = false;  // the client being called was removed meanwhile
  std::jthread thread_;
};

}  // namespace pluvo::httpserver::internal
