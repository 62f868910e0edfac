// The local generations a cancel request can stop at once: synchronous runs and text
// streams register the cancel function of their context under their task id. Its own lock,
// never held while a cancel function runs, so a cancel function may take other locks.
//
//   std::function<void()> unregister = group.Register(task.id, cancel_run);
//   group.CancelActive(task.id);   // from the task's cancel
//   unregister();                  // when the run ends
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pluvo::service::generation::execution {

class CancellationGroup {
 public:
  // Replaces an earlier registration of the same (trimmed) id. The returned function
  // removes only this registration, so a later one survives an earlier one's unregister.
  // A blank id or an empty cancel registers nothing.
  [[nodiscard]] std::function<void()> Register(std::string_view task_id,
                                               std::function<void()> cancel);
  // Calls the id's registered cancel function, if any, outside the lock.
  void CancelActive(std::string_view task_id);

 private:
  struct Entry {
    uint64_t token = 0;
    std::function<void()> cancel;
  };
  std::mutex mu_;
  uint64_t token_ = 0;
  std::map<std::string, Entry> active_;
};

}  // namespace pluvo::service::generation::execution
