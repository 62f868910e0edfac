/*
 * Runs each body on its own thread and keeps the thread in a locked list until it is joined.
 */
#include "packages/generation/runtime/load_threads.h"

namespace pluvo::generation::runtime::internal {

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
  auto entry = std::make_unique<Entry>();
  // The list owns the entry until its thread is joined, so this pointer outlives the body.
  Entry* raw = entry.get();
  entry->thread = std::thread([raw, body = std::move(body)] {
    body();
    raw->done.store(true, std::memory_order_release);
  });
  threads_.push_back(std::move(entry));
}

void LoadThreads::JoinAll() {
  std::list<std::unique_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    // Taking the list out lets the joins run without the lock, which a body calling Start would
    // need.
    all.swap(threads_);
  }
  for (auto& entry : all) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

}  // namespace pluvo::generation::runtime::internal
