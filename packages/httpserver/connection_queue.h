// ConnectionQueue: runs each accepted connection on a thread of its own, so that a long
// event stream or a waiting handler never holds up another client. Threads are reused
// for later connections and end after staying idle; at most max_active connections run
// at once, and Enqueue waits for a free place (the listen backlog holds the rest).
// Internal to the server.
//
//   ConnectionQueue queue(1024);
//   queue.Enqueue([fd] { Serve(fd); });
//   queue.Shutdown();   // waits for every running connection
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pluvo::httpserver::internal {

class ConnectionQueue {
 public:
  explicit ConnectionQueue(size_t max_active,
                           std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                           size_t keep_idle = 16);
  ~ConnectionQueue();
  ConnectionQueue(const ConnectionQueue&) = delete;
  ConnectionQueue& operator=(const ConnectionQueue&) = delete;

  // Runs job on a worker thread. Once Shutdown began, runs it on the calling thread (a
  // stopping server's job only closes its socket).
  void Enqueue(std::function<void()> job);
  // From now on Enqueue runs jobs on the caller's thread and idle workers end.
  void BeginShutdown();
  // BeginShutdown, then waits until every job has returned and joins the worker threads.
  void Shutdown();
  // Jobs running or waiting for a thread.
  size_t Active();
  // Worker threads alive, busy or idle.
  size_t Threads();

 private:
  struct Worker {
    std::jthread thread;
    bool exited = false;
  };

  void WorkerLoop(std::list<Worker>::iterator self);
  void ReapLocked();

  const size_t max_active_;
  const std::chrono::milliseconds idle_timeout_;
  const size_t keep_idle_;
  std::mutex mu_;
  std::condition_variable job_cv_;
  std::condition_variable space_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t active_ = 0;
  size_t idle_ = 0;
  bool shutdown_ = false;
  bool joined_ = false;
};

}  // namespace pluvo::httpserver::internal
