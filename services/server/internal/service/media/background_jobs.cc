#include "services/server/internal/service/media/background_jobs.h"

#include <system_error>

namespace pluvo::service::media {

BackgroundJobs::BackgroundJobs(size_t capacity)
    : capacity_(capacity), root_(WithCancel(Context::Background())) {}

BackgroundJobs::~BackgroundJobs() { Close(); }

bool BackgroundJobs::TrySubmit(std::string key, Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || keys_.size() >= capacity_ || keys_.count(key) > 0) return false;
  keys_.insert(key);
  queue_.emplace_back(std::move(key), std::move(job));
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to run it: the job is skipped, as when the runner is full.
      keys_.erase(queue_.back().first);
      queue_.pop_back();
      return false;
    }
  } else {
    wake_.notify_one();
  }
  return true;
}

void BackgroundJobs::Close() {
  std::lock_guard<std::mutex> joining(join_mu_);
  std::deque<std::pair<std::string, Job>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    for (const auto& [key, job] : dropped) keys_.erase(key);
  }
  root_.second();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundJobs::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [key, job] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      auto [ctx, cancel] = WithCancel(root_.first);
      try {
        job(ctx);
      } catch (...) {
        // Work nobody waits for has nobody to report to; the runner goes on.
      }
      cancel();
      // What the job holds goes before the next one starts.
      job = nullptr;
    }
    lock.lock();
    keys_.erase(key);
  }
}

}  // namespace pluvo::service::media
