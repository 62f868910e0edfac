// Background threads of the generation runtime (catalog loads, durable task threads): each
// runs to its end on its own, finished ones are joined when the next starts, and the rest
// when their owner goes. Internal to the runtime and its task manager.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pluvo::generationengine::runtime::internal {

class LoadThreads {
 public:
  LoadThreads() = default;
  ~LoadThreads() { JoinAll(); }
  LoadThreads(const LoadThreads&) = delete;
  LoadThreads& operator=(const LoadThreads&) = delete;

  // Runs body on a new thread; body must not wait for another load's thread. When no
  // thread can be started, body runs on the next thread that finishes its own, or else on
  // the one that joins them all.
  void Start(std::function<void()> body);
  // Waits for every thread started so far, and runs what none of them could take.
  void JoinAll();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // Runs the waiting bodies, its own first, until none is left.
  void RunWaiting(Entry* self);

  std::mutex mu_;
  std::list<std::unique_ptr<Entry>> threads_;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace pluvo::generationengine::runtime::internal
