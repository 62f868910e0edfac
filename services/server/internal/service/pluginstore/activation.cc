// Activation: the host's callback bound at start, the checks every activation passes, and
// the re-activation of an installed plug-in on request.
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "services/server/internal/service/pluginstore/builtin_manifest.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

Error ExecutableUnavailable() { return Error("plugin executable unavailable; files retained"); }

// The entry point and every declared executable are regular files (no link anywhere on the
// way) with an execute bit.
Error CheckInstalledExecutables(const Installation& record) {
  // The entry point may be empty, as for a plug-in the host serves itself. Empty names are skipped
  // in the loop and the directory is opened only at the first real name, so a record that names no
  // executable passes even when its directory is empty or gone.
  std::vector<std::string> names = {record.manifest.entrypoint};
  names.insert(names.end(), record.manifest.executables.begin(), record.manifest.executables.end());
  std::optional<ConfinedRoot> package;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (!package) {
      if (record.directory.empty()) return ExecutableUnavailable();
      Result<ConfinedRoot> opened = ConfinedRoot::Open(record.directory);
      if (!opened.ok()) return ExecutableUnavailable();
      package = std::move(opened).value();
    }
    // Every name is looked up through the confined root and not by joining paths. One execute bit
    // for owner, group or others is enough: mode 0700 passes, while 0600 gives 0 under the mask
    // 0111 and is refused.
    Result<struct stat> st = package->Stat(name);
    if (!st.ok() || !S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) {
      return ExecutableUnavailable();
    }
  }
  return Error();
}

// Errors lean towards presence: a name whose lookup fails for a reason other than absence, such as
// a denied permission, counts as existing. A root that cannot be opened counts as holding nothing.
bool Exists(const std::string& root, const std::string& name) {
  Result<ConfinedRoot> opened = ConfinedRoot::Open(root);
  if (!opened.ok()) return false;
  Result<struct stat> st = opened->Stat(name);
  return st.ok() || !IsNotExist(st.error());
}

}  // namespace

// Hands out a copy, so the caller invokes the callback with mu_ released. A callback that came
// back into a method taking mu_ would otherwise block on it.
ActivateFunc Service::Activation() const {
  std::shared_lock lock(mu_);
  return activate_;
}

// Both callbacks change under one exclusive lock, so a reader of mu_ sees a matching pair.
void Service::BindToolResources(ToolResourcesFunc register_resources,
                                ToolResourcesRetireFunc unregister_resources) {
  std::unique_lock lock(mu_);
  register_tool_resources_ = std::move(register_resources);
  unregister_tool_resources_ = std::move(unregister_resources);
}

Error Service::Bind(ActivateFunc activate) {
  {
    // The callback is published before the records are walked, because ActivatePackageChecked
    // fetches it through Activation() and would answer ErrHostNotReady for each of them. The inner
    // block ends the lock first; SetState takes mu_ again further down.
    std::unique_lock lock(mu_);
    activate_ = std::move(activate);
  }
  // With broken storage the callback stays bound but no record is activated, and the host's start
  // still succeeds.
  if (storage_err_) return Error();
  for (const Installation& record : List()) {
    const std::string& id = record.manifest.id;
    if (record.mode == kModeUninstalled || record.state == kStateUnsupported) continue;
    if (record.mode == kModeUpdating && !record.retained_directory.empty() &&
        Exists(root_, record.retained_directory)) {
      // An update stopped after the previous package was moved aside: only the new package
      // can run now, so the update is completed before anything else.
      Error err = PluginCall(id, "update recovery", [&] { return FinishUpdate(record); });
      if (err) MarkUpdateFailed(id);
      continue;
    }
    if (record.update_from_unsupported) continue;
    // The removal has a retained directory and nothing is left under the id, so there is no
    // package in its place to activate. The record keeps its state.
    if (record.mode == kModeRemoving && !record.retained_directory.empty() && !Exists(root_, id)) {
      continue;
    }
    // A failure is confined to its own record: the state becomes failed, the loop goes on, and
    // Bind still returns success.
    Error err = PluginCall(id, "activation", [&] { return ActivatePackageChecked(record); });
    if (err) {
      SetState(id, kStateFailed);
      Log().Warn("model plugin activation failed; other plugins remain available",
                 {{"plugin", id}, {"error", err}});
      continue;
    }
    // A disabled plug-in, or one being updated or removed, keeps running with its package
    // until the queue worker retires it; its state shows the mode.
    SetState(id, record.mode == kModeEnabled ? kStateReady : std::string_view(record.mode));
  }
  return Error();
}

void Service::InstallEmbeddedPackages() {
  if (quorvel_only_) return;
  std::vector<generationengine::pluginrpc::Manifest> manifests;
  // Building the manifests throws when a compiled-in definition cannot be decoded, so it runs
  // inside PluginCall, and the vector is read only when no error came back.
  Error declared = PluginCall("registry", "declaration", [&] {
    manifests = EmbeddedOfficialManifests();
    return Error();
  });
  if (declared) {
    Log().Error("embedded official plugins unavailable", {{"error", declared}});
    return;
  }
  for (const generationengine::pluginrpc::Manifest& manifest : manifests) {
    // Any record, an uninstalled one too, means the user has had the package: their choice
    // stands, and a newer version comes from the catalog like any official update.
    if (Lookup(manifest.id)) continue;
    {
      // The shared lock covers only the search in blocked_ and ends with this block, before
      // InstallEmbedded starts.
      std::shared_lock lock(mu_);
      if (blocked_.contains(manifest.id)) continue;
    }
    Result<Installation> installed = InstallEmbedded(manifest);
    if (!installed.ok()) {
      Log().Warn("embedded official plugin not installed; the catalog still offers it",
                 {{"plugin", manifest.id}, {"error", installed.error()}});
      continue;
    }
    Log().Info("embedded official plugin installed", {{"plugin", manifest.id}});
  }
}

// The refusals that only read the record and its files come first, so an incompatible or
// incomplete package is turned away before tool resources are registered or the host is called.
Error Service::ActivatePackageChecked(const Installation& record) {
  const generationengine::pluginrpc::Manifest& manifest = record.manifest;
  PLUVO_TRY(manifest.CheckHost(generationengine::pluginrpc::DefaultHostSupport()));
  // Built-in manifests skip the package rules. For the others the first argument is true for an
  // official package and false for one from elsewhere.
  if (record.source != kSourceBuiltin) {
    PLUVO_TRY(ValidateManifest(record.source == kSourceOfficial, manifest));
  }
  if (!HostPlatformMatches(manifest.platform, manifest.arch)) {
    return Error("plugin platform mismatch; configuration retained");
  }
  PLUVO_TRY(CheckInstalledExecutables(record));
  PLUVO_TRY(ActivateToolResources(record));
  ActivateFunc activate = Activation();
  if (!activate) return ErrHostNotReady();
  // Activations through this method run one at a time. The lock is taken after the callback has
  // been copied, so mu_ is not held while waiting here.
  std::lock_guard serialise(mutations_);
  return activate(record);
}

// Success here can mean that nothing was registered: a record in any mode but enabled passes
// straight through. Bind relies on that to start a disabled plug-in without its tool resources.
Error Service::ActivateToolResources(const Installation& record) {
  if (!record.manifest.RuntimeResources() || record.mode != kModeEnabled) return Error();
  ToolResourcesFunc register_resources;
  {
    std::shared_lock lock(mu_);
    register_resources = register_tool_resources_;
  }
  // An enabled plug-in with runtime resources cannot activate until BindToolResources has supplied
  // the callback, so that call has to precede Bind.
  if (!register_resources) return Error("plugin runtime resource host unavailable");
  return register_resources(record);
}

// Changes only the record in memory, without a Save, and ignores an id that has no record.
void Service::SetState(const std::string& id, std::string_view state) {
  std::unique_lock lock(mu_);
  auto it = installed_.find(id);
  if (it != installed_.end()) it->second.state = std::string(state);
}

Error Service::Activate(const std::string& id) {
  // The plug-in's lock is held until return, on every path. The record is looked up after it is
  // taken, so the checks below see what the previous holder left.
  Release unlock = LockPlugin(id);
  OnExit unlock_on_exit([&unlock] { unlock(); });

  std::optional<Installation> record = Lookup(id);
  if (!record || !Activation()) return ErrHostNotReady();
  if (record->state == kStateUnsupported) return generationengine::pluginrpc::ErrUnsupportedHost();
  if (record->mode == kModeRemoving || record->mode == kModeUninstalled ||
      record->mode == kModeUpdating) {
    return ErrLifecycleChanged();
  }
  if (record->state == kStateReady) return Error();
  // Works on a copy already set to enabled, since ActivateToolResources skips other modes. A
  // disabled plug-in, whose state Bind set to its mode, gets past the ready check above and is
  // enabled this way.
  Installation enabled = *record;
  enabled.mode = std::string(kModeEnabled);
  Error err = PluginCall(id, "activation", [&] { return ActivatePackageChecked(enabled); });
  // On failure the enabled copy is dropped: the record keeps its earlier mode and only its state
  // turns to failed. Save is reached only after the host has accepted the plug-in.
  if (err) {
    SetState(id, kStateFailed);
    return Errorf("%w: %w", ErrActivationFailed(), err);
  }
  enabled.state = std::string(kStateReady);
  return Save(std::move(enabled));
}

}  // namespace pluvo::service::pluginstore
