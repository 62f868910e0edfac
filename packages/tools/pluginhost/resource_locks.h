// ResourceLocks: named reader-writer locks through which plug-in calls share runtime
// resources (a model directory one call rewrites while others read it). Holders are
// granted in no particular order: each release wakes every waiter and whichever comes
// first may win, and shared requests are still granted while an exclusive one waits.
//
//   ResourceLocks locks;
//   PLUVO_ASSIGN_OR_RETURN(auto release, locks.Acquire(ctx, "models/sdxl", true, true));
//   Rewrite();
//   release();   // once; later calls do nothing
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/tools/pluginhost/resource_records.h"

namespace pluvo::tools::pluginhost {

// A conflicting holder when the request does not wait.
inline const Error kErrResourceBusy = Sentinel("resource is busy", ErrorKind::kConflict);

class ResourceLocks {
 public:
  using Release = std::function<void()>;

  ResourceLocks();
  ~ResourceLocks();
  ResourceLocks(const ResourceLocks&) = delete;
  ResourceLocks& operator=(const ResourceLocks&) = delete;

  // Takes the key shared or exclusive. Without wait a conflict fails at once; with wait
  // the request waits for a release or the end of ctx (whose error it then returns). The
  // release may run on any thread; it must run before the locks are destroyed.
  [[nodiscard]] Result<Release> Acquire(const Context& ctx, std::string_view key, bool exclusive,
                                        bool wait);

  // The key's holders now; none for a key nobody holds or waits for.
  [[nodiscard]] LockState State(std::string_view key) const;

  // Keys held or waited for, for checking that nothing is left behind.
  [[nodiscard]] size_t EntryCount() const;
  // Requests waiting for the key now.
  [[nodiscard]] int64_t Waiters(std::string_view key) const;

 private:
  struct ResourceLock;
  void ReleaseHold(const std::string& key, const std::shared_ptr<ResourceLock>& entry,
                   bool exclusive);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ResourceLock>, std::less<>> entries_;
};

}  // namespace pluvo::tools::pluginhost
