#include "packages/httpserver/worker_pool.h"

#include <algorithm>
#include <utility>

namespace pluvo::httpserver::internal {
namespace {

// The pool whose job the current thread runs, and whether that job was released.
thread_local WorkerPool* t_pool = nullptr;
thread_local bool t_released = false;

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout, size_t keep_idle)
    : max_threads_(std::max<size_t>(1, max_threads)),
      idle_timeout_(idle_timeout),
      keep_idle_(keep_idle) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (shutdown_) {
    lock.unlock();
    job();
    return;
  }
  ReapLocked();
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    job_cv_.notify_one();
  } else if (counted_ < max_threads_) {
    SpawnLocked();
  }
}

void WorkerPool::SpawnLocked() {
  ++counted_;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  self->thread = std::jthread([this, self] { WorkerLoop(self); });
}

void WorkerPool::ReleaseCurrent() {
  if (t_pool == nullptr || t_released) return;
  t_pool->Release();
}

void WorkerPool::Release() {
  std::lock_guard lock(mu_);
  t_released = true;
  --counted_;
  if (jobs_.size() > idle_ && counted_ < max_threads_ && !shutdown_) SpawnLocked();
}

void WorkerPool::WorkerLoop(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  bool counted = true;
  for (;;) {
    ++idle_;
    bool woken = job_cv_.wait_for(lock, idle_timeout_, [&] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      t_pool = this;
      t_released = false;
      job();
      job = nullptr;
      t_pool = nullptr;
      lock.lock();
      --running_;
      if (running_ == 0 && jobs_.empty()) done_cv_.notify_all();
      if (t_released) {
        // A released thread comes back only when the bound has room for it.
        if (counted_ >= max_threads_) {
          counted = false;
          break;
        }
        ++counted_;
      }
      continue;
    }
    if (shutdown_) break;
    // Idle for the whole timeout: end unless too few threads would stay ready.
    if (!woken && idle_ >= keep_idle_) break;
  }
  if (counted) --counted_;
  self->exited = true;
}

void WorkerPool::ReapLocked() {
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

void WorkerPool::Shutdown() {
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    if (joined_) return;
    shutdown_ = true;
    job_cv_.notify_all();
    // Queued jobs still run: each ends a request the server already accepted.
    done_cv_.wait(lock, [&] { return running_ == 0 && jobs_.empty(); });
    workers = std::move(workers_);
    joined_ = true;
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace pluvo::httpserver::internal
