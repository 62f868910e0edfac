// Runtime project statuses and the install, cancel and uninstall operations of the settings
// pages, with the manager's memory of the installations it started.
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/runtime/handle/errors.h"
#include "packages/tools/pluginhost/service_endpoint.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/project_status.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace rtc = runtime::catalog;
namespace rtr = runtime::records;
namespace rts = runtime::services;

// Builds a project's status from three sources, the catalog record, the remembered installation
// and the live service instance, and starts, cancels or removes installations on the strength of
// that status. ProjectStatus joins the sources, and the public operations go through it after
// taking a runtime use. Install, cancel and uninstall also hold runtime_project_operation_mu_, so
// that checking the status and acting on it are one step. runtime_installation_mu_ guards only the
// map from project id to installation id and is not held during runtime calls.
bool InstallationActive(std::string_view state) { return state == "queued" || state == "running"; }
// "starting" counts as live, so a service that is still coming up shows in the status and blocks
// an uninstall.
bool InstanceLive(std::string_view state) { return state == "starting" || state == "running"; }

// Gives a runtime use back when the operation leaves.
struct UseGuard {
  Release release;
  // Runs on every way out, including the early returns inside the PLUVO macros. Keep the guard a
  // plain local: a copy would call the release a second time.
  ~UseGuard() {
    if (release) release();
  }
};

// Holds only what the catalog knows. The installation, running and URL fields keep their defaults
// until ProjectStatus fills them. The id is the catalog id, not the runtime project id.
RuntimeProjectStatus BaseStatus(const rtc::CatalogProject& project) {
  RuntimeProjectStatus status;
  status.id = project.id;
  status.name = project.name;
  status.description = project.description;
  status.category = project.category;
  status.version = project.version;
  status.kind = project.kind;
  status.entry_action = project.entry_action;
  status.installed_version = project.installed_version;
  status.installed = project.installed;
  status.state = project.state;
  status.documentation_url = project.documentation_url;
  status.install_note = project.install_note;
  status.details = project.details;
  return status;
}

}  // namespace

void ApplyRuntimeInstallation(RuntimeProjectStatus& status, const rtr::Installation& inst) {
  // An installation without a kind counts as an install.
  const std::string kind = inst.kind.empty() ? "install" : inst.kind;
  status.install_state = inst.state;
  status.install_phase = inst.progress.phase;
  status.install_message = inst.progress.message;
  status.install_completed = inst.progress.completed;
  status.install_total = inst.progress.total;
  status.install_events = inst.history;
  // With no history but a current phase or message, the progress itself becomes the single event,
  // so an installation that has just begun does not show an empty list.
  if (status.install_events.empty() &&
      (!inst.progress.phase.empty() || !inst.progress.message.empty())) {
    status.install_events.push_back(inst.progress);
  }
  status.install_steps = inst.steps;
  status.install_logs = inst.logs;
  status.install_error = strings::TrimSpaceCopy(inst.error);
  // A queued removal is active but leaves installing false. Code that asks whether anything is in
  // progress must look at operation->state instead.
  status.installing = InstallationActive(inst.state) && kind != "uninstall";
  // Must come after the fields above, since it copies from the status: the events include the one
  // made up from the progress, and the error is already trimmed.
  status.operation = RuntimeProjectOperation{.id = inst.id,
                                             .kind = kind,
                                             .state = inst.state,
                                             .phase = inst.progress.phase,
                                             .message = inst.progress.message,
                                             .events = status.install_events,
                                             .steps = status.install_steps,
                                             .logs = status.install_logs,
                                             .error = status.install_error,
                                             .error_code = inst.error_code,
                                             .blockers = inst.blockers};
}

std::string RuntimeProjectOpenURL(const rts::ServiceInstance& instance,
                                  const rtc::CatalogProject& project) {
  const std::string open_path = strings::TrimSpaceCopy(project.open_path);
  if (open_path.empty()) return "";
  const std::string endpoint = PrimaryServiceEndpoint(instance, project);
  if (endpoint.empty()) return "";
  Result<URL> base = ParseURL(endpoint);
  Result<URL> path = ParseURL(open_path);
  if (!base.ok() || !path.ok()) return "";
  // The open path may only be a path and a query, so a catalog entry cannot lead to another host.
  // The search for '#' catches a path ending in a bare '#', whose fragment is empty and looks like
  // none.
  if (!path->scheme.empty() || !path->host.empty() || path->user.has_value() ||
      !path->fragment.empty() || open_path.find('#') != std::string::npos) {
    return "";
  }
  // One leading slash is dropped and one put back, so "ui" and "/ui" both give "/ui". The result
  // replaces the endpoint's own path and query: "ui?tab=1" gives the path "/ui" and the query
  // "tab=1".
  std::string_view rest = path->path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  base->path = "/" + std::string(rest);
  // The encoded form belonged to the endpoint's old path and must go with it.
  base->raw_path.clear();
  base->raw_query = path->raw_query;
  base->force_query = false;
  return base->String();
}

std::string PrimaryServiceEndpoint(const rts::ServiceInstance& instance,
                                   const rtc::CatalogProject& project) {
  return tools::pluginhost::ServiceEndpoint(project.primary_service, instance);
}

// Keeps one installation per catalog project id; a newer one, whether install or removal, replaces
// the older.
void Manager::RememberRuntimeInstallation(std::string_view project_id,
                                          std::string_view installation_id) {
  std::unique_lock lock(runtime_installation_mu_);
  runtime_installation_ids_.insert_or_assign(std::string(project_id), std::string(installation_id));
}

void Manager::ForgetRuntimeInstallation(std::string_view project_id) {
  std::unique_lock lock(runtime_installation_mu_);
  // Looks the entry up first because the map can be searched by string_view, while erasing by such
  // a key needs C++23. A missing project is no error.
  if (auto it = runtime_installation_ids_.find(project_id); it != runtime_installation_ids_.end()) {
    runtime_installation_ids_.erase(it);
  }
}

// Returns a copy, so the id stays valid after the lock is gone; an empty string means that nothing
// is remembered.
std::string Manager::RuntimeInstallationID(std::string_view project_id) const {
  std::shared_lock lock(runtime_installation_mu_);
  auto it = runtime_installation_ids_.find(project_id);
  return it == runtime_installation_ids_.end() ? "" : it->second;
}

void Manager::ClearRuntimeInstallations() {
  std::unique_lock lock(runtime_installation_mu_);
  runtime_installation_ids_.clear();
}

// Instances are matched by runtime project id and primary service, and the first live one wins.
// The two failures differ on purpose: a failed listing is kErrUnavailable, while no match is
// ErrNotFound, which ProjectStatus takes as a normal answer.
Result<rts::ServiceInstance> Manager::RunningService(const Context& ctx, access::ManagedRuntime& rt,
                                                     const rtc::CatalogProject& project) {
  Result<std::vector<rts::ServiceInstance>> instances = rt.ListServiceInstances(ctx);
  if (!instances.ok()) return Errorf("%w: %v", access::kErrUnavailable, instances.error());
  for (rts::ServiceInstance& instance : *instances) {
    if (instance.project_id == project.runtime_project_id &&
        instance.target == project.primary_service && InstanceLive(instance.state)) {
      return std::move(instance);
    }
  }
  return Errorf("%w: service instance is not running", runtime::handle::ErrNotFound());
}

// Reading a status also changes state: it forgets installations that succeeded or that the runtime
// no longer knows, and it prepares the resource after a successful install.
Result<RuntimeProjectStatus> Manager::ProjectStatus(
    const Context& ctx, const std::shared_ptr<access::ManagedRuntime>& rt,
    const rtc::CatalogProject& project) {
  RuntimeProjectStatus status = BaseStatus(project);
  if (const std::string id = RuntimeInstallationID(project.id); !id.empty()) {
    Result<rtr::Installation> inst = rt->GetInstallation(id);
    if (!inst.ok()) {
      // An id unknown to the runtime is dropped and the catalog's data stands; any other failure
      // is reported, because the state of the installation is then unclear.
      if (!Is(inst.error(), runtime::handle::ErrNotFound())) {
        return Errorf("%w: %v", access::kErrUnavailable, inst.error());
      }
      ForgetRuntimeInstallation(project.id);
    } else {
      // A failed or canceled installation matches neither branch below and stays remembered, so
      // later statuses keep showing its error.
      ApplyRuntimeInstallation(status, *inst);
      if (inst->state == "succeeded" && status.operation->kind == "uninstall") {
        // The project record was read before this lookup and may still say installed, so the
        // finished removal overrides it.
        status.installed = false;
        status.installed_version.clear();
        status.state.clear();
        ForgetRuntimeInstallation(project.id);
      } else if (inst->state == "succeeded") {
        status.installed = true;
        status.state = "ready";
        if (inst->project) status.installed_version = inst->project->catalog_version;
        // Kept remembered on failure, so that the next status prepares it again.
        PLUVO_TRY(PreparePluginResource(ctx, project.id));
        ForgetRuntimeInstallation(project.id);
      }
    }
  }
  // Without an installation there is no service to look for.
  if (!status.installed) return status;
  Result<rts::ServiceInstance> running = RunningService(ctx, *rt, project);
  if (!running.ok()) {
    if (Is(running.error(), runtime::handle::ErrNotFound())) return status;
    return running.error();
  }
  // An instance that is still starting gives running = false with the state "starting", and gets
  // neither URL nor compute device.
  status.running = running->state == "running";
  status.state = running->state;
  if (status.running) {
    status.open_url = RuntimeProjectOpenURL(*running, project);
    status.compute_device = ResourceComputeDevice(ctx, project.id);
  }
  return status;
}

// Does not take the operation mutex, so it does not queue behind an install or uninstall call. One
// project whose status fails makes the whole list fail.
Result<RuntimeProjectList> Manager::ListRuntimeProjects(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  UseGuard guard{use.release};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  Result<std::vector<rtc::CatalogProject>> projects = rt->ListCatalogProjects(use.ctx);
  if (!projects.ok()) return Errorf("%w: %v", access::kErrUnavailable, projects.error());
  RuntimeProjectList list;
  list.projects.reserve(projects->size());
  for (const rtc::CatalogProject& project : *projects) {
    PLUVO_ASSIGN_OR_RETURN(RuntimeProjectStatus status, ProjectStatus(use.ctx, rt, project));
    list.projects.push_back(std::move(status));
  }
  return list;
}

Result<RuntimeProjectStatus> Manager::InstallRuntimeProject(const Context& ctx,
                                                            std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  UseGuard guard{use.release};
  // Without this lock two requests could both see the project as not installed and start it twice.
  // It is declared after the guard, so it is unlocked before the runtime use is given back.
  std::lock_guard operation(runtime_project_operation_mu_);
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(use.ctx, project_id));
  auto& [rt, project] = found;
  PLUVO_ASSIGN_OR_RETURN(RuntimeProjectStatus status, ProjectStatus(use.ctx, rt, project));
  // Repeating the request is harmless: an installed or installing project just returns its present
  // status.
  if (status.installing || status.installed) return status;
  Result<rtr::Installation> started = StartResourceInstallation(
      use.ctx, project.id, rt, [&rt, id = project.id] { return rt->StartCatalogInstallation(id); });
  if (!started.ok()) return Errorf("%w: %v", access::kErrRequestFailed, started.error());
  // From here the next ProjectStatus can find the installation and follow it to its end.
  RememberRuntimeInstallation(project.id, started->id);
  ApplyRuntimeInstallation(status, *started);
  return status;
}

Result<RuntimeProjectStatus> Manager::CancelRuntimeProjectInstallation(
    const Context& ctx, std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  UseGuard guard{use.release};
  std::lock_guard operation(runtime_project_operation_mu_);
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(use.ctx, project_id));
  auto& [rt, project] = found;
  PLUVO_ASSIGN_OR_RETURN(RuntimeProjectStatus status, ProjectStatus(use.ctx, rt, project));
  // Read after ProjectStatus, which may just have forgotten a finished installation. With nothing
  // active the status is returned without an error. The kind is not looked at, so an active
  // removal is canceled too.
  const std::string id = RuntimeInstallationID(project.id);
  if (id.empty() || !status.operation || !InstallationActive(status.operation->state))
    return status;
  Result<rtr::Installation> canceled = rt->CancelInstallation(id);
  if (!canceled.ok()) {
    return Errorf("%w: 取消 %s 当前任务: %v", access::kErrRequestFailed, project.name,
                  canceled.error());
  }
  ApplyRuntimeInstallation(status, *canceled);
  return status;
}

Result<RuntimeProjectStatus> Manager::UninstallRuntimeProject(const Context& ctx,
                                                              std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  UseGuard guard{use.release};
  std::lock_guard operation(runtime_project_operation_mu_);
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(use.ctx, project_id));
  auto& [rt, project] = found;
  PLUVO_ASSIGN_OR_RETURN(RuntimeProjectStatus status, ProjectStatus(use.ctx, rt, project));
  // Tests the operation and not status.installing, which is false while a removal is running.
  if (status.operation && InstallationActive(status.operation->state)) {
    return Errorf("%w: %s 正在执行其他操作", access::kErrInvalid, project.name);
  }
  // Running alone would miss an instance that is still starting, which shows only in the state.
  if (status.running || InstanceLive(status.state)) {
    return Errorf("%w: 请先停止 %s，再卸载", access::kErrInvalid, project.name);
  }
  // Uninstalling what is not installed succeeds and starts nothing.
  if (!status.installed) return status;
  // Two ids are in play: the removal names the runtime project id, while the resource bookkeeping
  // and the remembered entry use the catalog id.
  Result<rtr::Installation> started =
      StartResourceInstallation(use.ctx, project.id, rt, [&rt, id = project.runtime_project_id] {
        return rt->StartProjectRemoval(id, rtc::RemoveProjectOptions{.delete_data = false});
      });
  if (!started.ok()) {
    return Errorf("%w: 卸载 %s: %v", access::kErrRequestFailed, project.name, started.error());
  }
  // Removals share the map with installs; ProjectStatus tells them apart by the kind "uninstall".
  RememberRuntimeInstallation(project.id, started->id);
  ApplyRuntimeInstallation(status, *started);
  return status;
}

Result<bool> Manager::HasActiveRuntimeInstallation(
    const std::shared_ptr<access::ManagedRuntime>& rt) {
  // Works on a copy because ForgetRuntimeInstallation takes the same mutex exclusively and would
  // deadlock if the shared lock were still held in the loop. It also keeps the lock off the
  // runtime calls.
  std::map<std::string, std::string, std::less<>> remembered;
  {
    std::shared_lock lock(runtime_installation_mu_);
    remembered = runtime_installation_ids_;
  }
  if (remembered.empty()) return false;
  // Without a runtime the remembered ids cannot be looked up, so they are dropped and nothing
  // counts as active.
  if (!rt) {
    ClearRuntimeInstallations();
    return false;
  }
  for (const auto& [project, id] : remembered) {
    // Entries that are finished or unknown are forgotten on the way, and the first active one ends
    // the search. Any other lookup error is returned, not taken as "none active", since the
    // installation might still be running.
    Result<rtr::Installation> inst = rt->GetInstallation(id);
    if (!inst.ok()) {
      if (!Is(inst.error(), runtime::handle::ErrNotFound())) {
        return Errorf("%w: checking active installation: %v", access::kErrUnavailable,
                      inst.error());
      }
      ForgetRuntimeInstallation(project);
      continue;
    }
    if (InstallationActive(inst->state)) return true;
    ForgetRuntimeInstallation(project);
  }
  return false;
}

}  // namespace pluvo::service::runtimemanager
