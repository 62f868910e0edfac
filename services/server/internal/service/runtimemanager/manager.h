// Manager: the server's one owner of the live runtime directory. Every use of the runtime
// is admitted here: runtime uses (project work, plug-in resources, source settings),
// workspace leases for generation and sign-in work, and the one exclusive workspace change
// of a directory switch, which never waits but is refused while anything else is admitted.
// Close refuses new work, cancels what is admitted, waits for every runtime use (not for
// leases) and closes the runtime. Plug-ins contribute runtime catalogs through it
// (PluginCatalogs); their resources change one user at a time. The settings pages see the
// catalog projects as statuses (projects.cc) and install, start, stop and read the logs of
// their services through it (services.cc); generation asks it for a service's endpoint.
//
//   auto manager = std::make_shared<Manager>(settings, runtime);
//   PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, manager->BeginRuntimeUse(ctx));
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, manager->CurrentRuntime());
//   ... rt->ListCatalogProjects(use.ctx) ...
//   use.release();
//   PLUVO_TRY(manager->Close(ctx));
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/catalog/registration.h"
#include "packages/tools/pluginhost/resource_locks.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"
#include "services/server/internal/service/runtimemanager/sources/service.h"
#include "services/server/internal/service/runtimemanager/status.h"

namespace pluvo::service::runtimemanager {

// The manager's own two of the six error kinds; the others are in access.
inline const Error kErrBusy = Sentinel("runtime is busy", ErrorKind::kConflict);
inline const Error kErrCannotChange =
    Sentinel("runtime workspace cannot be changed", ErrorKind::kConflict);
using access::kErrStoreUnavailable;

// Gives something back; running it again does nothing.
using Release = std::function<void()>;

class Manager final : public access::Lifecycle,
                      public generation::core::WorkspaceAdmission,
                      public pluginstore::PluginCatalogs {
 public:
  // (busy, error): whether generation or sign-in work of the workspace is in progress.
  using BusyCheck = std::function<Result<bool>(const Context&)>;
  // Admits work on behalf of a plug-in (the package manager's Acquire).
  using PluginAdmission = std::function<Result<Release>(std::string_view plugin_id)>;
  // Runs a plug-in's hook ("prepare" or "inspect") for a resource: its JSON answer, or
  // nothing when no plug-in answers for the resource.
  using ResourceHook = std::function<Result<std::optional<json::Raw>>(
      const Context& ctx, std::string_view resource_id, std::string_view hook)>;
  // Starts one runtime operation (an installation or a removal).
  using StartInstallation = std::function<Result<runtime::records::Installation>()>;

  // Opens (and claims) another runtime directory, as OpenOwnedRuntime's opener does.
  using RuntimeOpener =
      std::function<Result<std::shared_ptr<access::ManagedRuntime>>(const std::string& dir)>;
  // The directories a later switch starts from, each normalised (one that cannot be
  // normalised is recorded empty), and how it opens another one (absent: a switch to another
  // directory fails).
  struct RuntimeWorkspace {
    std::string default_dir;
    std::string active_dir;
    RuntimeOpener open;
  };

  // runtime may be null: uses are admitted, but CurrentRuntime fails.
  Manager(std::shared_ptr<access::AppSettingStore> settings,
          std::shared_ptr<access::ManagedRuntime> runtime, RuntimeWorkspace workspace = {});
  // Closes and waits for closing to end.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Refused while closing (unavailable) or switching (busy).
  Result<access::RuntimeUse> BeginRuntimeUse(const Context& ctx) override;
  // For new generation or sign-in work: refused also while a change is being checked.
  Result<generation::core::WorkspaceLease> BeginWorkspaceAdmission(const Context& ctx) override;
  // For work that may go on while a change is only being checked.
  Result<Release> BeginWorkspaceUse(const Context& ctx);
  // The exclusive change of a directory switch: refused, never waited for, while any use,
  // lease, generation or sign-in work exists; while held, every new use and lease is refused.
  Result<access::RuntimeUse> BeginWorkspaceChange(const Context& ctx);
  // Installed once while the application is assembled.
  void SetWorkspaceBusyCheck(BusyCheck check) { workspace_busy_ = std::move(check); }
  void BindPluginAdmission(PluginAdmission admission) { plugin_admission_ = std::move(admission); }
  void BindResourceHooks(ResourceHook hook) { resource_hook_ = std::move(hook); }
  bool HasWorkspaceBusyCheck() const { return static_cast<bool>(workspace_busy_); }
  bool HasPluginAdmission() const { return static_cast<bool>(plugin_admission_); }
  bool HasResourceHooks() const { return static_cast<bool>(resource_hook_); }

  // Every call answers the first one's result once closing has ended; one whose ctx ends
  // first answers ctx's error while closing goes on.
  Error Close(const Context& ctx);

  Result<std::shared_ptr<access::ManagedRuntime>> CurrentRuntime() const;
  // Moves on every replacement of the runtime, so holders notice it.
  uint64_t RuntimeGeneration() const;
  // The runtime and its catalog project whose id equals the trimmed id exactly.
  Result<std::pair<std::shared_ptr<access::ManagedRuntime>, runtime::catalog::CatalogProject>>
  CatalogProject(const Context& ctx, std::string_view project_id) const;
  // Installs a runtime and answers the previous one.
  std::shared_ptr<access::ManagedRuntime> ReplaceManagedRuntime(
      std::shared_ptr<access::ManagedRuntime> next);

  // Plug-in runtime catalogs. A registration keeps the manager's own snapshot of the
  // plug-in's catalog, which a replacement runtime gets again.
  Error RegisterPluginCatalog(const Context& ctx, std::string_view plugin_id,
                              const std::string& catalog_dir) override;
  // Refused while a resource of the plug-in is used or being changed; stops the starting
  // or running services of its runtime projects, then withdraws the catalog. Installed
  // projects stay.
  Error UnregisterPluginCatalog(const Context& ctx, std::string_view plugin_id) override;
  // Registers every kept snapshot with a runtime about to replace the current one.
  Error PrepareRuntimeCatalogs(const Context& ctx, access::ManagedRuntime& replacement);
  // The root catalog merged with every registered plug-in catalog.
  Result<std::shared_ptr<const catalog::Tree>> PluginCatalogFS() const;
  // The plug-in whose catalog holds the resource, or empty.
  std::string PluginResourceOwner(std::string_view resource_id) const;
  // The owning plug-in's admission; nothing to admit for a resource no plug-in owns.
  Result<Release> AcquirePluginResource(std::string_view resource_id) const;
  // Marks the resource as being installed, updated or removed; refused while it is used or
  // already being changed. The end function removes the mark.
  Result<Release> BeginPluginResourceChange(std::string_view resource_id);
  // Counts one user of the resource; refused while it is being changed.
  Result<Release> UsePluginResource(std::string_view resource_id);
  // Starts an installation, update or removal of a catalog project. For a plug-in resource
  // the owning plug-in stays admitted and the resource marked as changing until the
  // operation has ended, which a thread of the manager waits for; other projects start
  // directly.
  Result<runtime::records::Installation> StartResourceInstallation(
      const Context& ctx, std::string_view resource_id,
      const std::shared_ptr<access::ManagedRuntime>& rt, const StartInstallation& start);
  // The command of a resource action for a plug-in's tool server, with a context that ends
  // with the manager and a release to run once the process has ended; the resource counts
  // one user until then.
  Result<pluginstore::ToolRuntimeUse> AcquirePluginRuntimeAction(const Context& ctx,
                                                                 std::string_view plugin_id,
                                                                 std::string_view resource_id,
                                                                 std::string_view action);
  // Before a plug-in resource's services start: applies the resource's adapter.json to its
  // runtime project and runs the plug-in's "prepare" hook. Nothing for other projects.
  Error PreparePluginResource(const Context& ctx, std::string_view resource_id);
  // A named lock of a plug-in resource: the resource id is one path element, the key 1 to
  // 128 letters, digits or "._:-" ("invalid resource lock" otherwise). Refused while the
  // resource is being changed, and without wait while the lock is taken, both wrapping
  // kErrBusy. The release (once) gives back the lock, the resource use and the runtime use.
  Result<Release> AcquireResourceLock(const Context& ctx, std::string_view resource_id,
                                      std::string_view key, bool exclusive, bool wait);
  // The lock's holders now; takes nothing.
  Result<tools::pluginhost::LockState> ResourceLockState(const Context& ctx,
                                                                  std::string_view resource_id,
                                                                  std::string_view key) const;
  // For a plug-in call about to install or update a resource it holds `holds` uses of: fails
  // "resource is being changed" while the resource is marked; when its use count equals
  // holds, gives back one use (the call's describe), marks the resource as being changed and
  // answers the release of the mark; otherwise answers nothing (others still use it).
  Result<std::optional<Release>> ClaimPluginResourceChange(std::string_view resource_id,
                                                           int64_t holds);
  // Shows a plug-in call's installation of a resource on the settings pages.
  void RememberPluginResourceInstallation(std::string_view resource_id,
                                          std::string_view installation_id) {
    RememberRuntimeInstallation(resource_id, installation_id);
  }
  // The catalog snapshot the plug-in registered, or null.
  std::shared_ptr<const runtime::catalog::CatalogSnapshot> PluginCatalogSnapshot(
      std::string_view plugin_id) const;
  // The "inspect" hook's computeDevice; empty without a hook, an answer or that member.
  std::string ResourceComputeDevice(const Context& ctx, std::string_view resource_id) const;

  // --- Runtime projects as the settings pages show them ---

  // Every catalog project's status, in catalog order.
  Result<RuntimeProjectList> ListRuntimeProjects(const Context& ctx);
  // The catalog project with what the runtime knows of its last installation started here
  // and of its primary service.
  Result<RuntimeProjectStatus> ProjectStatus(const Context& ctx,
                                             const std::shared_ptr<access::ManagedRuntime>& rt,
                                             const runtime::catalog::CatalogProject& project);
  // Installing an installed or installing project starts nothing and answers its status.
  Result<RuntimeProjectStatus> InstallRuntimeProject(const Context& ctx,
                                                     std::string_view project_id);
  // Cancels the active installation started here; without one the status is answered.
  Result<RuntimeProjectStatus> CancelRuntimeProjectInstallation(const Context& ctx,
                                                                std::string_view project_id);
  Result<RuntimeProjectStatus> UninstallRuntimeProject(const Context& ctx,
                                                       std::string_view project_id);
  // The live instance of the project's primary service, or the runtime's not found.
  Result<runtime::services::ServiceInstance> RunningService(
      const Context& ctx, access::ManagedRuntime& rt,
      const runtime::catalog::CatalogProject& project);
  // Whether an installation started here is still queued or running.
  Result<bool> HasActiveRuntimeInstallation(const std::shared_ptr<access::ManagedRuntime>& rt);

  // --- The primary service of a runtime project ---

  // A start while another project operation runs is refused as busy, never waited for.
  Result<RuntimeProjectStatus> StartRuntimeProject(const Context& ctx, std::string_view project_id);
  // Also overtakes a start in progress, which then answers the project's status.
  Result<RuntimeProjectStatus> StopRuntimeProject(const Context& ctx, std::string_view project_id);
  // The last 131072 bytes of the running service's log, from its first whole line.
  Result<RuntimeProjectLogs> ReadRuntimeProjectLogs(const Context& ctx,
                                                    std::string_view project_id);
  // The base URL of the project's running primary service; with start, a stopped project
  // is started first. label names the service in messages (the project's name if empty).
  Result<std::string> ResolveServiceEndpoint(const Context& ctx, std::string_view project_id,
                                             std::string_view label, bool start);

  // --- The runtime directory ---

  // The default and the active directory.
  std::pair<std::string, std::string> WorkspacePaths() const;
  RuntimeOpener RuntimeWorkspaceOpener() const;
  // The installation location, the directory the next start opens and whether it may be
  // changed now.
  Result<RuntimeWorkspaceSettings> GetRuntimeWorkspaceSettings(const Context& ctx);
  // Moves the live runtime to another directory under the exclusive change, refused while
  // an installation runs or a project is installed; naming the active directory only stores
  // (or, for the default, clears) the setting.
  Result<RuntimeWorkspaceSettings> SetRuntimeWorkspaceSettings(
      const Context& ctx, const RuntimeWorkspaceMutation& mutation);
  // Moves back to the recorded default directory.
  Result<RuntimeWorkspaceSettings> ResetRuntimeWorkspaceSettings(const Context& ctx);

  // The download-source settings, over the manager's settings store and catalog tree.
  sources::Service& SourceSettings() { return source_settings_; }

  tools::pluginhost::ResourceLocks& plugin_resource_locks() {
    return plugin_resource_locks_;
  }
  const std::shared_ptr<access::AppSettingStore>& app_settings() const { return app_settings_; }

 private:
  Result<Release> BeginWorkspaceLease(const Context& ctx, bool admission);
  Result<bool> ExternalWorkspaceBusy(const Context& ctx);
  // (allowed, reason): whether the caller, holding one runtime use, may change the directory.
  Result<std::pair<bool, std::string>> CanChangeRuntimeWorkspace(const Context& ctx);
  Result<std::pair<bool, std::string>> CanChangeRuntimeHost(const Context& ctx);
  Result<RuntimeWorkspaceSettings> SwitchRuntimeWorkspace(const Context& ctx,
                                                          std::string_view requested);
  access::RuntimeUse OperationContext(const Context& ctx, bool exclusive);
  void AddOperation();
  void DoneOperation();
  void CloseInBackground();
  Error CloseRetiredRuntime(const std::shared_ptr<access::ManagedRuntime>& retired);

  void RememberRuntimeInstallation(std::string_view project_id, std::string_view installation_id);
  void ForgetRuntimeInstallation(std::string_view project_id);
  std::string RuntimeInstallationID(std::string_view project_id) const;
  void ClearRuntimeInstallations();

  // A start's context and sequence number; finish removes only the entry of that number.
  std::pair<Context, uint64_t> BeginRuntimeProjectStart(const Context& ctx,
                                                        std::string_view project_id);
  void FinishRuntimeProjectStart(std::string_view project_id, uint64_t id);
  void CancelRuntimeProjectStart(std::string_view project_id);
  bool RuntimeProjectStartStopped(std::string_view project_id, uint64_t id);

  // Plug-in resources; guarded by catalog_mu_.
  mutable std::mutex catalog_mu_;
  std::map<std::string, std::shared_ptr<const runtime::catalog::CatalogSnapshot>, std::less<>>
      runtime_catalogs_;
  std::map<std::string, int64_t, std::less<>> plugin_resource_users_;
  std::map<std::string, bool, std::less<>> plugin_resource_changing_;
  // Set once during assembly, read without a lock.
  PluginAdmission plugin_admission_;
  ResourceHook resource_hook_;
  tools::pluginhost::ResourceLocks plugin_resource_locks_;

  // The threads that wait for plug-in resource operations; joined by the destructor.
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex waiters_mu_;
  std::vector<Waiter> waiters_;

  // Admission; guarded by lifecycle_mu_.
  std::mutex lifecycle_mu_;
  Context lifecycle_ctx_;
  CancelFunc lifecycle_cancel_;
  bool closing_ = false;
  bool switching_ = false;
  bool checking_workspace_ = false;
  int64_t workspace_admissions_ = 0;
  int64_t active_operations_ = 0;
  Error cleanup_err_;
  BusyCheck workspace_busy_;

  // One unit per admitted use; the closing thread waits for none to be left.
  std::mutex operations_mu_;
  std::condition_variable operations_cv_;
  int64_t operations_ = 0;

  OneShot closed_;
  Error close_err_;  // written before closed_ fires
  std::mutex closer_mu_;
  std::thread closer_;  // guarded by closer_mu_

  // Runtime projects. runtime_project_operation_mu_ lets one install, cancel, uninstall,
  // start or directory switch run at a time; the short locks below guard their maps.
  std::mutex runtime_project_operation_mu_;
  struct ActiveRuntimeStart {
    uint64_t id = 0;
    CancelFunc cancel;
    bool stopped_by_user = false;
  };
  std::mutex runtime_start_mu_;
  uint64_t runtime_start_sequence_ = 0;
  std::map<std::string, ActiveRuntimeStart, std::less<>> active_runtime_starts_;
  // Catalog project id to the installation last started for it here.
  mutable std::shared_mutex runtime_installation_mu_;
  std::map<std::string, std::string, std::less<>> runtime_installation_ids_;

  // Serialises reading and changing the directory setting.
  std::mutex runtime_workspace_change_mu_;
  mutable std::shared_mutex runtime_workspace_mu_;
  const RuntimeOpener runtime_workspace_open_;
  std::string runtime_workspace_default_;
  std::string runtime_workspace_active_;

  sources::Service source_settings_;
  std::shared_ptr<access::AppSettingStore> app_settings_;
  mutable std::shared_mutex runtime_host_mu_;
  std::shared_ptr<access::ManagedRuntime> runtime_host_;
  uint64_t runtime_generation_ = 0;
};

// For callers whose manager may be absent: "Runtime 未装配" (unavailable) without one, and
// a Close of none succeeds.
Result<access::RuntimeUse> BeginRuntimeUse(Manager* manager, const Context& ctx);
Result<Release> BeginWorkspaceAdmission(Manager* manager, const Context& ctx);
Result<Release> BeginWorkspaceUse(Manager* manager, const Context& ctx);
Result<access::RuntimeUse> BeginWorkspaceChange(Manager* manager, const Context& ctx);
Error Close(Manager* manager, const Context& ctx);
Result<std::shared_ptr<access::ManagedRuntime>> CurrentRuntime(const Manager* manager);

}  // namespace pluvo::service::runtimemanager
