/*
 * Hands each job to an idle worker or a new thread, with one mutex guarding the queue, worker
 * list, counters and flags. A place is taken in Enqueue and given back after the job returns, so
 * queued jobs count against the limit too.
 */
#include "packages/httpserver/connection_queue.h"

#include <algorithm>
#include <utility>

namespace pluvo::httpserver::internal {

// A max_active of 0 becomes 1; otherwise Enqueue would wait for a place until shutdown.
ConnectionQueue::ConnectionQueue(size_t max_active, std::chrono::milliseconds idle_timeout,
                                 size_t keep_idle)
    : max_active_(std::max<size_t>(1, max_active)),
      idle_timeout_(idle_timeout),
      keep_idle_(keep_idle) {}

ConnectionQueue::~ConnectionQueue() { Shutdown(); }

void ConnectionQueue::Enqueue(std::function<void()> job) {
  std::unique_lock lock(mu_);
  ReapLocked();
  space_cv_.wait(lock, [&] { return shutdown_ || active_ < max_active_; });
  if (shutdown_) {
    lock.unlock();
    job();
    return;
  }
  ++active_;
  jobs_.push_back(std::move(job));
  // idle_ still counts notified workers that have not woken, so earlier queued jobs are set
  // against it. With one idle worker and one job already pending, 1 > 2 - 1 fails and a thread
  // starts.
  if (idle_ > jobs_.size() - 1) {
    job_cv_.notify_one();
    return;
  }
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  // mu_ is still held, so the new worker cannot reach its list entry before this assignment ends.
  self->thread = std::jthread([this, self] { WorkerLoop(self); });
}

void ConnectionQueue::WorkerLoop(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = job_cv_.wait_for(lock, idle_timeout_, [&] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    // Tested before shutdown_, so jobs queued earlier still run.
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the captures outside the lock and before the place is given back.
      job = nullptr;
      lock.lock();
      --active_;
      space_cv_.notify_one();
      if (active_ == 0) done_cv_.notify_all();
      continue;
    }
    if (shutdown_) break;
    // Idle for the whole timeout: end unless too few threads would stay ready.
    if (!woken && idle_ >= keep_idle_) break;
  }
  self->exited = true;
}

void ConnectionQueue::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      // An exited worker has left its loop; joining only waits for its return.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionQueue::BeginShutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  job_cv_.notify_all();
  space_cv_.notify_all();
}

void ConnectionQueue::Shutdown() {
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    if (joined_) return;
    shutdown_ = true;
    job_cv_.notify_all();
    space_cv_.notify_all();
    done_cv_.wait(lock, [&] { return active_ == 0; });
    // Moving a std::list keeps its iterators valid, so each worker's self still works. The joins
    // happen unlocked because workers need mu_ to leave.
    workers = std::move(workers_);
    joined_ = true;
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

size_t ConnectionQueue::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

size_t ConnectionQueue::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace pluvo::httpserver::internal
