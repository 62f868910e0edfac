// One holder per cache key at a time: the first caller for a key renders or repairs its
// entry while later callers wait and then find the finished files. Entries exist only
// while someone holds or waits for their key.
//
//   PLUVO_ASSIGN_OR_RETURN(KeyLocks::Release release, locks.Acquire(ctx, key));
//   ... render ...
//   release();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::imagepreview::internal {

class KeyLocks {
 public:
  // Gives the key back; calling it again does nothing.
  using Release = std::function<void()>;

  // Waits until the key is free or ctx ends (then the context's error).
  [[nodiscard]] pluvo::Result<Release> Acquire(const Context& ctx, const std::string& key);

  // Keys someone holds or waits for.
  size_t ActiveKeysForTesting() const;

 private:
  struct Entry {
    bool held = false;
    int refs = 0;  // holder and waiters
    std::condition_variable cv;
  };

  void Drop(const std::string& key, const std::shared_ptr<Entry>& entry);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> locks_;
};

}  // namespace pluvo::service::imagepreview::internal
