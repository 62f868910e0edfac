// Keyed: a reader/writer lock per key (a project id, an engine name) with writer preference:
// an exclusive request that waits goes before shared requests that arrive after it. A wait
// ends with its context. The zero value is ready for use; a key costs nothing while nobody
// holds or waits for it.
//
//   PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
//                          locks.Lock(ctx, project_id, /*exclusive=*/true));
//   Install();
//   release();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "packages/base/context.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"

namespace pluvo::runtime::syncutil {

class Keyed {
 public:
  // Gives the lock up; calls after the first do nothing.
  using Release = std::function<void()>;

  // Waits until the key can be held shared (no exclusive holder or waiter) or exclusive (no
  // holder at all); fails with the context's error when it ends before or while waiting.
  // Holding a key shared and asking for it exclusive on the same thread waits for the
  // context's end.
  [[nodiscard]] Result<Release> Lock(const Context& ctx, std::string_view key, bool exclusive);

 private:
  struct Entry {
    OneShot changed;  // fired, and replaced, at every change of the entry
    int refs = 0;     // holders and waiters
    int readers = 0;
    int writers = 0;  // exclusive requests still waiting
    bool writing = false;
  };
  // Under mu_: wakes every waiter of the entry and forgets it once nobody needs it.
  void Changed(const std::string& key, Entry& entry);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pluvo::runtime::syncutil
