// Runs a release on every way out of a scope: removal of a temporary directory, or the
// release of a plug-in's mutation lock.
//
//   ScopedRelease unlock(service.LockPlugin(id));
#pragma once

#include <functional>
#include <utility>

namespace pluvo::service::pluginstore {

class ScopedRelease {
 public:
  explicit ScopedRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopedRelease() {
    if (fn_) fn_();
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace pluvo::service::pluginstore
