// Named locks of plug-in resources: a lock key is the resource id and the plug-in's key.
// A held lock keeps one runtime use and one use of its resource, so the runtime cannot
// close or switch and the resource cannot be installed, updated or removed under it.
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

bool ValidResourceLock(std::string_view resource_id, std::string_view key) {
  static const RE2& key_pattern = *new RE2(R"([a-zA-Z0-9._:-]{1,128})");
  return catalog::ValidTreePath(resource_id) && resource_id != "." &&
         resource_id.find('/') == std::string_view::npos && RE2::FullMatch(key, key_pattern);
}

std::string ResourceLockKey(std::string_view resource_id, std::string_view key) {
  return std::string(resource_id) + "/" + std::string(key);
}

}  // namespace

Result<Release> Manager::AcquireResourceLock(const Context& ctx, std::string_view resource_id,
                                             std::string_view key, bool exclusive, bool wait) {
  if (!ValidResourceLock(resource_id, key)) return Error("invalid resource lock");
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  Result<Release> user = UsePluginResource(resource_id);
  if (!user.ok()) {
    use.release();
    return Errorf("%w: resource is being changed", kErrBusy);
  }
  Result<tools::pluginhost::ResourceLocks::Release> held =
      plugin_resource_locks_.Acquire(use.ctx, ResourceLockKey(resource_id, key), exclusive, wait);
  if (!held.ok()) {
    // Read before the release, which ends the use's context.
    Error ended = use.ctx.Err();
    (*user)();
    use.release();
    if (ended) return ended;
    return Errorf("%w: %v", kErrBusy, held.error().Message());
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return Release([done, unlock = *held, user = *user, release = use.release] {
    if (done->exchange(true)) return;
    unlock();
    user();
    release();
  });
}

Result<tools::pluginhost::LockState> Manager::ResourceLockState(
    const Context& ctx, std::string_view resource_id, std::string_view key) const {
  if (Error ended = ctx.Err()) return ended;
  if (!ValidResourceLock(resource_id, key)) return Error("invalid resource lock");
  return plugin_resource_locks_.State(ResourceLockKey(resource_id, key));
}

}  // namespace pluvo::service::runtimemanager
