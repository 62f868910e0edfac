// The plug-in runtime catalogs of the manager and the accounting of their resources.
#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

struct ResourceProject {
  std::string id;
  std::string runtime_project_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ResourceProject::id),
                      json::Field("runtimeProjectId", &ResourceProject::runtime_project_id));
};

std::shared_ptr<const catalog::Tree> SnapshotTree(
    const std::shared_ptr<const runtime::catalog::CatalogSnapshot>& snapshot) {
  return catalog::DirectoryTree(snapshot->dir());
}

}  // namespace

Result<std::shared_ptr<const catalog::Tree>> Manager::PluginCatalogFS() const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const catalog::Tree> root, catalog::FS());
  std::vector<std::shared_ptr<const catalog::Tree>> sources = {root};
  std::lock_guard lock(catalog_mu_);
  for (const auto& [plugin, snapshot] : runtime_catalogs_)
    sources.push_back(SnapshotTree(snapshot));
  return catalog::Merge(sources);
}

Error Manager::RegisterPluginCatalog(const Context& ctx, std::string_view plugin_id,
                                     const std::string& catalog_dir) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  struct Done {
    Release fn;
    ~Done() { fn(); }
  } done{use.release};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const runtime::catalog::CatalogSnapshot> snapshot,
                         runtime::catalog::SnapshotCatalog(use.ctx, catalog_dir));
  std::lock_guard lock(catalog_mu_);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  auto* registry = dynamic_cast<access::CatalogRegistry*>(rt.get());
  if (registry == nullptr) return Error("Runtime does not support plugin resources");
  PLUVO_TRY(registry->RegisterCatalog(use.ctx, plugin_id, snapshot->dir()));
  runtime_catalogs_.insert_or_assign(std::string(plugin_id), std::move(snapshot));
  return Error();
}

Error Manager::UnregisterPluginCatalog(const Context& ctx, std::string_view plugin_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  struct Done {
    Release fn;
    ~Done() { fn(); }
  } done{use.release};
  std::lock_guard lock(catalog_mu_);
  std::set<std::string, std::less<>> runtime_projects;
  if (auto it = runtime_catalogs_.find(plugin_id); it != runtime_catalogs_.end()) {
    std::shared_ptr<const catalog::Tree> tree = SnapshotTree(it->second);
    PLUVO_ASSIGN_OR_RETURN(std::vector<catalog::TreeEntry> entries, tree->ReadDir("."));
    for (const catalog::TreeEntry& entry : entries) {
      if (!entry.directory) continue;
      auto users = plugin_resource_users_.find(entry.name);
      auto changing = plugin_resource_changing_.find(entry.name);
      if ((users != plugin_resource_users_.end() && users->second > 0) ||
          (changing != plugin_resource_changing_.end() && changing->second)) {
        return Error("plugin resource is still in use");
      }
      PLUVO_ASSIGN_OR_RETURN(std::string text, tree->ReadFile(entry.name + "/project.json"));
      ResourceProject project;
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
    if (err && !Is(err, runtime::handle::ErrNotFound()) &&
        !Is(err, runtime::handle::ErrNotRunning()) &&
        !Is(err, runtime::processcompose::ErrServiceInstanceNotRunning())) {
      return err;
    }
  }
  PLUVO_TRY(registry->UnregisterCatalog(use.ctx, plugin_id));
  if (auto it = runtime_catalogs_.find(plugin_id); it != runtime_catalogs_.end()) {
    runtime_catalogs_.erase(it);
  }
  return Error();
}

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

std::string Manager::PluginResourceOwner(std::string_view resource_id) const {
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

Result<Release> Manager::AcquirePluginResource(std::string_view resource_id) const {
  const std::string owner = PluginResourceOwner(resource_id);
  if (owner.empty()) return Release([] {});
  if (!plugin_admission_) return Error("plugin admission unavailable");
  return plugin_admission_(owner);
}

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
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return Release([this, ended, id = std::string(resource_id)] {
    if (ended->exchange(true)) return;
    std::lock_guard lock(catalog_mu_);
    plugin_resource_changing_.erase(id);
  });
}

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
    if (it != plugin_resource_users_.end() && --it->second <= 0) plugin_resource_users_.erase(it);
  });
}

}  // namespace pluvo::service::runtimemanager
