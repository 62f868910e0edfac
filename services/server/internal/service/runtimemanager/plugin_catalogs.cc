// The plug-in runtime catalogs of the manager and the accounting of their resources.
#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/thread_start.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "services/server/internal/service/pluginstore/runtime_assets.h"
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

using pluginstore::RuntimeResourceProject;

// The part of an inspect hook's answer that is read here; the parse below allows other fields and
// ignores them.
struct InspectAnswer {
  std::string compute_device;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("computeDevice", &InspectAnswer::compute_device));
};

// Reads the snapshot's own directory rather than the one the plug-in was registered from, so later
// changes to the plug-in's files have no effect here.
std::shared_ptr<const catalog::Tree> SnapshotTree(
    const std::shared_ptr<const runtime::catalog::CatalogSnapshot>& snapshot) {
  return catalog::DirectoryTree(snapshot->dir());
}

}  // namespace

// Merges the root catalog with the snapshot of each registered plug-in. The root comes first and
// the snapshots follow in the order of the map; the lock keeps that map still while the list is
// built.
Result<std::shared_ptr<const catalog::Tree>> Manager::PluginCatalogFS() const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const catalog::Tree> root, catalog::FS());
  std::vector<std::shared_ptr<const catalog::Tree>> sources = {root};
  std::lock_guard lock(catalog_mu_);
  for (const auto& [plugin, snapshot] : runtime_catalogs_)
    sources.push_back(SnapshotTree(snapshot));
  return catalog::Merge(sources);
}

// Snapshots the directory, offers the snapshot to the current runtime and keeps it only once the
// runtime has accepted it. A failure at any step therefore leaves an earlier catalog of the same
// plug-in in the map.
Error Manager::RegisterPluginCatalog(const Context& ctx, std::string_view plugin_id,
                                     const std::string& catalog_dir) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  // Gives the use back on every return below, including those hidden in the macros.
  OnExit done([fn = use.release] { fn(); });
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const runtime::catalog::CatalogSnapshot> snapshot,
                         runtime::catalog::SnapshotCatalog(use.ctx, catalog_dir));
  // Taken only after the snapshot is made, so the file work does not hold up other users of the
  // catalogs. CurrentRuntime is called with this lock held, so it must not wait for the same lock.
  std::lock_guard lock(catalog_mu_);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  auto* registry = dynamic_cast<access::CatalogRegistry*>(rt.get());
  if (registry == nullptr) return Error("Runtime does not support plugin resources");
  PLUVO_TRY(registry->RegisterCatalog(use.ctx, plugin_id, snapshot->dir()));
  // Registering the same plug-in again replaces its snapshot; the new one is kept so that
  // PrepareRuntimeCatalogs can hand it to a replacement runtime.
  runtime_catalogs_.insert_or_assign(std::string(plugin_id), std::move(snapshot));
  return Error();
}

// Refuses while a resource of the plug-in is used or changing, then stops the running services of
// its projects, and only then drops the catalog. catalog_mu_ is held throughout, so no user or
// change can begin between the check and the removal.
Error Manager::UnregisterPluginCatalog(const Context& ctx, std::string_view plugin_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  OnExit done([fn = use.release] { fn(); });
  std::lock_guard lock(catalog_mu_);
  // Service instances carry the runtime project id, not the catalog id, so the ids are gathered
  // from each project.json first. For a plug-in without a kept catalog the set stays empty and no
  // service is stopped.
  std::set<std::string, std::less<>> runtime_projects;
  if (auto it = runtime_catalogs_.find(plugin_id); it != runtime_catalogs_.end()) {
    std::shared_ptr<const catalog::Tree> tree = SnapshotTree(it->second);
    PLUVO_ASSIGN_OR_RETURN(std::vector<catalog::TreeEntry> entries, tree->ReadDir("."));
    for (const catalog::TreeEntry& entry : entries) {
      // Plain files at the top of the catalog are not resources.
      if (!entry.directory) continue;
      auto users = plugin_resource_users_.find(entry.name);
      auto changing = plugin_resource_changing_.find(entry.name);
      if ((users != plugin_resource_users_.end() && users->second > 0) ||
          (changing != plugin_resource_changing_.end() && changing->second)) {
        return Error("plugin resource is still in use");
      }
      PLUVO_ASSIGN_OR_RETURN(std::string text, tree->ReadFile(entry.name + "/project.json"));
      RuntimeResourceProject project;
      // An entry whose runtime project id can't be read stops the whole call, since its services
      // could not be recognised below.
      if (json::UnmarshalComplete(text, &project, {.allow_unknown_fields = true}) ||
          project.runtime_project_id.empty()) {
        return Error("invalid plugin resource identity");
      }
      runtime_projects.insert(project.runtime_project_id);
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  auto* registry = dynamic_cast<access::CatalogRegistry*>(rt.get());
  if (registry == nullptr) return Error("Runtime does not support plugin resources");
  PLUVO_ASSIGN_OR_RETURN(std::vector<runtime::services::ServiceInstance> instances,
                         rt->ListServiceInstances(use.ctx));
  for (const runtime::services::ServiceInstance& instance : instances) {
    if (!runtime_projects.contains(instance.project_id)) continue;
    if (instance.state != "starting" && instance.state != "running") continue;
    Error err = rt->StopService(use.ctx, instance.id);
    // A service may end by itself between the listing and this call; that is the state wanted
    // here, so these three errors are passed over.
    if (err && !Is(err, runtime::handle::ErrNotFound()) &&
        !Is(err, runtime::handle::ErrNotRunning()) &&
        !Is(err, runtime::processcompose::ErrServiceInstanceNotRunning())) {
      return err;
    }
  }
  // Comes before the erase, so if the runtime refuses, the manager still holds the snapshot and
  // the call can be repeated.
  PLUVO_TRY(registry->UnregisterCatalog(use.ctx, plugin_id));
  if (auto it = runtime_catalogs_.find(plugin_id); it != runtime_catalogs_.end()) {
    runtime_catalogs_.erase(it);
  }
  return Error();
}

// Gives a new runtime the kept snapshots, stopping at the first one it refuses. With nothing kept
// it returns before the cast, so a runtime without plug-in support is accepted then.
Error Manager::PrepareRuntimeCatalogs(const Context& ctx, access::ManagedRuntime& replacement) {
  std::lock_guard lock(catalog_mu_);
  if (runtime_catalogs_.empty()) return Error();
  auto* registry = dynamic_cast<access::CatalogRegistry*>(&replacement);
  if (registry == nullptr) return Error("replacement Runtime does not support plugin resources");
  // The map keeps the plug-in ids in ascending byte order.
  for (const auto& [plugin, snapshot] : runtime_catalogs_) {
    PLUVO_TRY(registry->RegisterCatalog(ctx, plugin, snapshot->dir()));
  }
  return Error();
}

// Finds the plug-in whose snapshot holds the resource's project.json; if several do, the first in
// map order is the owner. An empty answer means that no plug-in owns it. It takes catalog_mu_, and
// its callers here call it without holding that lock.
std::string Manager::PluginResourceOwner(std::string_view resource_id) const {
  // The id becomes a directory name below, so it must be one path segment: "comfy" passes, while
  // "a/b" and "." have no owner.
  if (!catalog::ValidTreePath(resource_id) || resource_id == "." ||
      resource_id.find('/') != std::string_view::npos) {
    return "";
  }
  std::lock_guard lock(catalog_mu_);
  for (const auto& [plugin, snapshot] : runtime_catalogs_) {
    if (SnapshotTree(snapshot)->ReadFile(std::string(resource_id) + "/project.json").ok()) {
      return plugin;
    }
  }
  return "";
}

// A resource without an owner gets a release that does nothing, so callers can treat both cases
// alike. An owned one needs the bound admission, and without it the call fails rather than going
// on unadmitted.
Result<Release> Manager::AcquirePluginResource(std::string_view resource_id) const {
  const std::string owner = PluginResourceOwner(resource_id);
  if (owner.empty()) return Release([] {});
  if (!plugin_admission_) return Error("plugin admission unavailable");
  return plugin_admission_(owner);
}

// Grants one change per resource, and only when it has no users. UsePluginResource tests and marks
// under the same lock, so the two can't both be granted.
Result<Release> Manager::BeginPluginResourceChange(std::string_view resource_id) {
  std::lock_guard lock(catalog_mu_);
  auto users = plugin_resource_users_.find(resource_id);
  auto changing = plugin_resource_changing_.find(resource_id);
  if ((users != plugin_resource_users_.end() && users->second > 0) ||
      (changing != plugin_resource_changing_.end() && changing->second)) {
    return Error(
        "工具正在使用此运行环境，请等待任务结束 / Runtime is in use; wait for active tasks");
  }
  plugin_resource_changing_[std::string(resource_id)] = true;
  // Shared by all copies of the release, so running two copies still ends the change once; a late
  // second call can't clear the mark of a newer change.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Captures this, so the manager must still exist when the release first runs.
  return Release([this, ended, id = std::string(resource_id)] {
    if (ended->exchange(true)) return;
    std::lock_guard lock(catalog_mu_);
    plugin_resource_changing_.erase(id);
  });
}

// Counts a user, and any number may hold the resource together; only a change in progress refuses
// them.
Result<Release> Manager::UsePluginResource(std::string_view resource_id) {
  std::lock_guard lock(catalog_mu_);
  auto changing = plugin_resource_changing_.find(resource_id);
  if (changing != plugin_resource_changing_.end() && changing->second) {
    return Error("plugin runtime is being changed");
  }
  ++plugin_resource_users_[std::string(resource_id)];
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return Release([this, ended, id = std::string(resource_id)] {
    if (ended->exchange(true)) return;
    std::lock_guard lock(catalog_mu_);
    auto it = plugin_resource_users_.find(id);
    // The entry goes with its last user: with two holders, the first release leaves 1 and the
    // second removes the key.
    if (it != plugin_resource_users_.end() && --it->second <= 0) plugin_resource_users_.erase(it);
  });
}

// Runs start at once for a resource without an owner. Otherwise the plug-in admission, the change
// mark and a runtime use are held until the installation ends, which a thread of its own waits for
// while the caller already has the started record.
Result<runtime::records::Installation> Manager::StartResourceInstallation(
    const Context& ctx, std::string_view resource_id,
    const std::shared_ptr<access::ManagedRuntime>& rt, const StartInstallation& start) {
  PLUVO_ASSIGN_OR_RETURN(Release admission, AcquirePluginResource(resource_id));
  if (PluginResourceOwner(resource_id).empty()) {
    Result<runtime::records::Installation> started = start();
    admission();
    return started;
  }
  Result<Release> change = BeginPluginResourceChange(resource_id);
  if (!change.ok()) {
    admission();
    return change.error();
  }
  // Undoes both holds in reverse order. Whoever sees the admission given back can rely on the
  // change having ended too.
  Release finish = [end = *change, admission] {
    end();
    admission();
  };
  // Points into the object owned by rt; the thread below captures rt as well, which keeps it
  // valid.
  auto* waiter = dynamic_cast<access::InstallationWaiter*>(rt.get());
  if (waiter == nullptr) {
    finish();
    return Error("Runtime cannot wait for plugin resources");
  }
  // The wait outlives the caller's request; only closing the manager ends it.
  Result<access::RuntimeUse> use = BeginRuntimeUse(Context::Background());
  if (!use.ok()) {
    finish();
    return use.error();
  }
  // The last look at the caller's context. Once start has run, a cancelled request no longer stops
  // the installation.
  if (Error err = ctx.Err()) {
    finish();
    use->release();
    return err;
  }
  Result<runtime::records::Installation> started = start();
  if (!started.ok()) {
    finish();
    use->release();
    return started.error();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Result<std::thread> thread =
      StartThread<std::thread>([rt, waiter, id = started->id, use = *use, finish, done] {
        // Only an error together with an ended use context means that the manager is closing. The
        // installation is then cancelled and waited for without a deadline, so it is over before
        // the holds are given back.
        if (waiter->WaitInstallation(use.ctx, id) && use.ctx.Err()) {
          (void)rt->CancelInstallation(id);
          (void)waiter->WaitInstallation(Context::Background(), id);
        }
        // Comes before the use's release because it still touches the manager, and Close waits for
        // that use. The flag is set last and lives in shared memory, so storing it needs no
        // manager.
        finish();
        use.release();
        done->store(true);
      });
  if (!thread.ok()) {
    // Nobody would see it to its end: the installation stops, and the request is refused.
    (void)rt->CancelInstallation(started->id);
    (void)waiter->WaitInstallation(Context::Background(), started->id);
    finish();
    use->release();
    return Errorf("watching the installation: %w", thread.error());
  }
  std::lock_guard lock(waiters_mu_);
  // Joins the threads that have finished whenever a new one is added, so the list does not grow
  // with every installation. The flag is a thread's last step, so these joins are short.
  std::erase_if(waiters_, [](Waiter& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  waiters_.push_back({.thread = std::move(*thread), .done = std::move(done)});
  return started;
}

// Resolves a plug-in's action into a command and returns it with one release that covers both the
// resource user and the runtime use. The command's context is that of the use, so it ends when the
// manager closes.
Result<pluginstore::ToolRuntimeUse> Manager::AcquirePluginRuntimeAction(
    const Context& ctx, std::string_view plugin_id, std::string_view resource_id,
    std::string_view action) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  std::shared_ptr<const runtime::catalog::CatalogSnapshot> snapshot;
  {
    // Only the pointer is copied under the lock; the shared snapshot then stays valid while its
    // files are read without it.
    std::lock_guard lock(catalog_mu_);
    if (auto it = runtime_catalogs_.find(plugin_id); it != runtime_catalogs_.end()) {
      snapshot = it->second;
    }
  }
  if (snapshot == nullptr || !catalog::ValidTreePath(resource_id) || resource_id == ".") {
    use.release();
    return Error("plugin resource unavailable");
  }
  Result<Release> user = UsePluginResource(resource_id);
  if (!user.ok()) {
    use.release();
    return user.error();
  }
  // The user goes first because its release touches the manager, which the still open use keeps
  // from finishing its close.
  Release release = [user = *user, use_release = use.release] {
    user();
    use_release();
  };
  // Runs the release on every failure from here on, including returns hidden in the macros;
  // success disarms it and passes the release to the caller.
  struct Failed {
    Release fn;
    bool armed = true;
    ~Failed() {
      if (armed) fn();
    }
  } failed{release};
  PLUVO_ASSIGN_OR_RETURN(std::string text, SnapshotTree(snapshot)->ReadFile(
                                               std::string(resource_id) + "/project.json"));
  RuntimeResourceProject project;
  if (json::UnmarshalComplete(text, &project, {.allow_unknown_fields = true}) ||
      project.id != resource_id) {
    return Error("plugin resource identity mismatch");
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  PLUVO_ASSIGN_OR_RETURN(runtime::runner::Command command,
                         rt->ResolveActionCommand(use.ctx, project.runtime_project_id, action));
  failed.armed = false;
  return pluginstore::ToolRuntimeUse{.ctx = use.ctx,
                                     .command = {.executable = std::move(command.executable),
                                                 .args = std::move(command.args),
                                                 .env = std::move(command.env)},
                                     .release = std::move(release)};
}

// Applies the adapter from the catalog to the installed project and then runs the prepare hook, so
// the hook sees the new adapter. Without an owner there is nothing to do, and without a hook the
// adapter step is all.
Error Manager::PreparePluginResource(const Context& ctx, std::string_view resource_id) {
  if (PluginResourceOwner(resource_id).empty()) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const catalog::Tree> tree, PluginCatalogFS());
  // A resource without an adapter of its own keeps the one it was installed with.
  if (Result<std::string> text = tree->ReadFile(std::string(resource_id) + "/adapter.json");
      text.ok()) {
    runtime::records::Adapter adapter;
    PLUVO_TRY(json::UnmarshalComplete(*text, &adapter, {.allow_unknown_fields = true}));
    PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(ctx, resource_id));
    PLUVO_TRY(
        found.first->UpdateProjectAdapter(ctx, found.second.runtime_project_id, std::move(adapter))
            .error());
  }
  if (!resource_hook_) return Error();
  return resource_hook_(ctx, resource_id, pluginstore::kResourceHookPrepare).error();
}

// Asks the inspect hook and answers an empty string whenever no device can be read: no hook, a
// hook error, no value, or an answer that does not parse. {"computeDevice":"cuda:0"} gives
// "cuda:0".
std::string Manager::ResourceComputeDevice(const Context& ctx, std::string_view resource_id) const {
  if (!resource_hook_) return "";
  Result<std::optional<json::Raw>> answer =
      resource_hook_(ctx, resource_id, pluginstore::kResourceHookInspect);
  if (!answer.ok() || !answer->has_value()) return "";
  InspectAnswer inspect;
  if (json::UnmarshalComplete((*answer)->text(), &inspect, {.allow_unknown_fields = true})) {
    return "";
  }
  return inspect.compute_device;
}

}  // namespace pluvo::service::runtimemanager
