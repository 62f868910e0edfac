#include "packages/generationengine/runtime/load_threads.h"

#include <utility>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::generationengine::runtime::internal {

void LoadThreads::Start(std::function<void()> body) {
  std::list<std::unique_ptr<Entry>> finished;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    // done is the last thing a body does, so joining it now waits for nothing.
    if ((*it)->done.load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  for (auto& entry : finished) entry->thread.join();
  waiting_.push_back(std::move(body));
  auto entry = std::make_unique<Entry>();
  Entry* raw = entry.get();
  Result<std::thread> thread = StartThread<std::thread>([this, raw] { RunWaiting(raw); });
  if (!thread.ok()) {
    // The body waits for a thread that ends its own first, or for the next start.
    Log().Error("generation runtime thread could not start", {{"error", thread.error()}});
    return;
  }
  entry->thread = std::move(*thread);
  threads_.push_back(std::move(entry));
}

void LoadThreads::RunWaiting(Entry* self) {
  for (;;) {
    std::function<void()> body;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) break;
      body = std::move(waiting_.front());
      waiting_.pop_front();
    }
    body();
  }
  self->done.store(true, std::memory_order_release);
}

void LoadThreads::JoinAll() {
  for (;;) {
    std::list<std::unique_ptr<Entry>> all;
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      // What no thread could take runs here, after the threads are done with theirs.
      if (all.empty()) left.swap(waiting_);
    }
    for (auto& entry : all) {
      if (entry->thread.joinable()) entry->thread.join();
    }
    if (all.empty() && left.empty()) return;
    for (std::function<void()>& body : left) body();
  }
}

}  // namespace pluvo::generationengine::runtime::internal
