// Disabling, uninstalling and reinstalling plug-ins, and the drain steps that retire a
// plug-in once it holds no lease: a removed package moves to .retained/ with its data.
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/record_files.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

constexpr std::string_view kRetainedDir = ".retained";

// Holds a plug-in's mutation lock until the scope ends.
class PluginLock {
 public:
  PluginLock(Service& service, const std::string& id) : release_(service.LockPlugin(id)) {}
  ~PluginLock() { release_(); }
  // A copy would call the same release a second time and unlock a mutex it no longer holds.
  PluginLock(const PluginLock&) = delete;
  PluginLock& operator=(const PluginLock&) = delete;

 private:
  Release release_;
};

// Appends the clock in nanoseconds, so a package retired again later gets a new name; id
// local.echo at clock value 7 gives .retained/local.echo-7.
std::string RetentionName(const std::string& id) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::string(kRetainedDir) + "/" + id + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

void Service::BindRetirement(RetireFunc retire) {
  std::unique_lock lock(mu_);
  retire_ = std::move(retire);
}

void Service::BindToolHooks(ToolHooks hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

Error Service::Disable(const std::string& id) {
  // Locked before the lookup: the record is a copy that goes back through Save, and a change made
  // in between would be lost.
  PluginLock lock(*this, id);
  std::optional<Installation> record = Lookup(id);
  if (!record || record->mode == kModeUninstalled || record->mode == kModeRemoving ||
      record->mode == kModeUpdating) {
    return Error("plugin is not installed");
  }
  if (record->state == kStateUnsupported) return generationengine::pluginrpc::ErrUnsupportedHost();
  record->mode = std::string(kModeDisabled);
  // The state takes the mode's word too. Leases already held stay counted, and Drain waits for
  // them.
  record->state = std::string(kModeDisabled);
  return Save(std::move(*record));
}

Error Service::Uninstall(const std::string& id) {
  if (builtins_.contains(id)) return ErrBuiltinIdentity();
  PluginLock lock(*this, id);
  std::optional<Installation> record = Lookup(id);
  bool host_ready;
  {
    std::shared_lock guard(mu_);
    host_ready = static_cast<bool>(retire_);
  }
  // An unknown id and a host with no retirement bound give the same error. Removal is not even
  // recorded without retire_, since DrainStep could not finish it.
  if (!record || !host_ready) return ErrHostNotReady();
  if (record->state == kStateUnsupported) return generationengine::pluginrpc::ErrUnsupportedHost();
  if (record->mode == kModeUpdating) return ErrLifecycleChanged();
  // Repeating the request succeeds and leaves the record as it is.
  if (record->mode == kModeUninstalled || record->mode == kModeRemoving) return Error();
  record->mode = std::string(kModeRemoving);
  record->state = std::string(kModeRemoving);
  record->removal_failed = false;
  return Save(std::move(*record));
}

Result<Installation> Service::Reinstall(const Context& ctx, const std::string& id) {
  if (builtins_.contains(id)) return ErrBuiltinIdentity();
  std::optional<Installation> record = Lookup(id);
  if (!record || record->mode != kModeUninstalled) return ErrLifecycleChanged();
  if (record->state != kStateUnsupported) {
    if (record->source == kSourceLocal) {
      // A local plug-in comes back by importing its archive again.
      return Error("reinstallation requires the original package identity and contract");
    }
    if (record->source == kSourceOfficial) return ReinstallRetained(ctx, id);
  }
  // Reached by unsupported records and by sources other than local and official.
  return generationengine::pluginrpc::ErrUnsupportedHost();
}

// Runs one step; the caller already holds the plug-in's mutation lock. True means nothing is left
// to do, false asks for another step later, and an exception from the step arrives as an error
// through PluginCall.
Result<bool> Service::Drain(const Context& ctx, const std::string& id) {
  bool done = false;
  Error err = PluginCall(id, "lifecycle recovery", [&] {
    Result<bool> step = DrainStep(ctx, id);
    if (!step.ok()) return step.error();
    done = *step;
    return Error();
  });
  if (!err) return done;
  // Cancellation is not taken here as a failure of the plug-in.
  if (!ctx.Done()) MarkDrainFailed(id);
  return err;
}

Result<bool> Service::DrainStep(const Context& ctx, const std::string& id) {
  std::optional<Installation> record = Lookup(id);
  if (ctx.Done()) return ctx.Err();
  if (!record) return ErrLifecycleChanged();
  if (record->state == kStateUnsupported) return generationengine::pluginrpc::ErrUnsupportedHost();
  // The user retries a failed removal or update by queuing it again, which clears the flag.
  if (record->update_failed || record->removal_failed) return ErrRetirementFailed();
  const std::string& mode = record->mode;
  // Only these three modes have something to retire. An enabled or uninstalled record is done at
  // once, unless its state is failed.
  if (mode != kModeRemoving && mode != kModeDisabled && mode != kModeUpdating) {
    if (record->state == kStateFailed) return ErrActivationFailed();
    return true;
  }

  RetireFunc retire;
  {
    std::shared_lock lock(mu_);
    // The answer still holds after mu_ is released: Acquire refuses these modes, and
    // AcquireContinuation waits for the mutation lock the caller holds.
    if (leases_.contains(id)) return false;  // a running call; try again later
    retire = retire_;
  }
  if (!retire) return ErrHostNotReady();
  // The per-plug-in lock lets two plug-ins drain at once, while mutations_ admits one retirement
  // at a time. mu_ is not held, so a slow host does not block leases on other plug-ins.
  Result<bool> retired = [&] {
    std::lock_guard serialise(mutations_);
    return retire(ctx, *record);
  }();
  // The host answered "not yet", which is no failure: no flag is set and the package stays put.
  if (retired.ok() && !*retired) return false;
  Error err = retired.ok() ? RetireToolResources(ctx, *record) : retired.error();

  if (mode == kModeUpdating) {
    if (!err) err = FinishUpdate(*record);
    if (err) MarkUpdateFailed(id);
    if (err) return err;
    return true;
  }
  if (mode == kModeDisabled) {
    if (err) return err;
    return true;
  }
  // The package moves first and the record turns uninstalled after it, so a stop in between leaves
  // the mode at removing and a later step picks the work up.
  if (!err) err = RetainPackage(&*record);
  if (!err) {
    record->mode = std::string(kModeUninstalled);
    record->state = std::string(kModeUninstalled);
    record->removal_failed = false;
    err = Save(*record);
  }
  if (err) {
    std::unique_lock lock(mu_);
    auto it = installed_.find(id);
    // Set on the live record, as the local copy is dropped; the next step then ends in
    // ErrRetirementFailed instead of trying again.
    if (it != installed_.end()) it->second.removal_failed = true;
    return err;
  }
  return true;
}

// Marks kept in memory only, so the worker leaves the plug-in alone until the user queues
// the action again; a restart retries by itself.
void Service::MarkDrainFailed(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return;
  Installation& record = it->second;
  // An enabled plug-in fits no branch, so an activation error reported by DrainStep changes
  // nothing here.
  if (record.mode == kModeDisabled && record.state != kStateUnsupported) {
    record.state = std::string(kStateFailed);
  } else if (record.mode == kModeRemoving) {
    record.removal_failed = true;
  } else if (record.mode == kModeUpdating) {
    record.update_failed = true;
  }
}

void Service::MarkUpdateFailed(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = installed_.find(id);
  if (it != installed_.end()) it->second.update_failed = true;
}

Error Service::RetireToolResources(const Context& ctx, const Installation& record) {
  // Without such resources there is nothing to unregister, and an unbound host is no error.
  if (!record.manifest.RuntimeResources()) return Error();
  ToolResourcesRetireFunc unregister;
  {
    std::shared_lock lock(mu_);
    unregister = unregister_tool_resources_;
  }
  if (!unregister) return Error("plugin runtime resource host unavailable");
  return unregister(ctx, record);
}

Error Service::RetainPackage(Installation* record) {
  const std::string id = record->manifest.id;
  if (record->retained_directory.empty()) {
    record->retained_directory = RetentionName(id);
    // Saved before the move, so that a later attempt knows the same target name and can find a
    // package that has already moved.
    PLUVO_TRY(Save(*record));
  }
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  Result<struct stat> live = root.Stat(id);
  if (!live.ok() && IsNotExist(live.error())) {
    // Moved by an earlier attempt that stopped before the record was saved.
    return root.Stat(record->retained_directory + "/installation.json").error();
  }
  if (!live.ok()) return live.error();
  PLUVO_TRY(root.MkdirAll(kRetainedDir, 0700));
  const std::string from = filepath::Join(root_, id);
  const std::string to = filepath::Join(root_, record->retained_directory);
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  // The rename changed two directories, the new parent and the package root, so both are synced.
  PLUVO_TRY(SyncDirectory(root, kRetainedDir));
  return SyncDirectory(root, ".");
}

}  // namespace pluvo::service::pluginstore
