// Background threads of the generation runtime (catalog loads, durable task threads): each
// runs to its end on its own, finished ones are joined when the next starts, and the rest
// when their owner goes. Internal to the runtime and its task manager.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pluvo::generation::runtime::internal {

class LoadThreads {
 public:
  LoadThreads() = default;
  ~LoadThreads() { JoinAll(); }
  LoadThreads(const LoadThreads&) = delete;
  LoadThreads& operator=(const LoadThreads&) = delete;

  // Runs body on a new thread; body must not wait for another load's thread.
  void Start(std::function<void()> body);
  // Waits for every thread started so far.
  void JoinAll();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Entry>> threads_;
};

}  // namespace pluvo::generation::runtime::internal
