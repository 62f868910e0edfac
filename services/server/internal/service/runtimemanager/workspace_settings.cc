// The installation location on the settings pages: reporting whether the runtime directory
// may be changed, and moving the live runtime to another directory without a restart. A move
// opens and checks the new directory before the setting is written and the old runtime is
// closed, so a failure before that leaves everything as it was.
#include <array>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"

namespace pluvo::service::runtimemanager {
namespace {

// These texts are lookup keys as well as messages: RuntimeWorkspaceBlockCode matches the whole
// string, so a check that returns wording other than these constants would report a reason without
// a code.
constexpr std::string_view kReasonOperation = "请先等待当前 Runtime 操作结束";
constexpr std::string_view kReasonDependents = "请先等待生成或登录操作结束";
constexpr std::string_view kReasonInstallation = "请先等待当前安装任务结束";
constexpr std::string_view kReasonProjects = "已有本地生成服务，请先卸载后再更改安装位置";

RuntimeWorkspaceSettings WorkspaceDescriptor(std::string path, std::string default_path,
                                             bool allowed, std::string_view reason) {
  RuntimeWorkspaceSettings out;
  // Has to come before the two moves below, which leave path and default_path without usable text
  // to compare.
  out.custom = !SameRuntimeWorkspacePath(path, default_path);
  out.path = std::move(path);
  out.default_path = std::move(default_path);
  out.can_change = allowed;
  out.block_reason = std::string(reason);
  out.block_reason_code = std::string(RuntimeWorkspaceBlockCode(reason));
  return out;
}

// Drops a runtime that was opened but will not be used. A null pointer is fine, since dynamic_cast
// of null yields null, so failure branches can call this even when no move opened anything. The
// close error is ignored because the caller is already returning the error that matters.
void CloseReplacedRuntime(const std::shared_ptr<access::ManagedRuntime>& rt) {
  if (auto* closer = dynamic_cast<access::Closer*>(rt.get())) closer->Close().Ignore();
}

}  // namespace

// Compares exactly; an empty or unknown reason gives an empty code. The returned view points at
// string literals, so it outlives the call.
std::string_view RuntimeWorkspaceBlockCode(std::string_view reason) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCodes = {{
      {kReasonOperation, "runtime_operation_active"},
      {kReasonDependents, "runtime_dependents_active"},
      {kReasonInstallation, "runtime_installation_active"},
      {kReasonProjects, "runtime_projects_installed"},
  }};
  for (const auto& [text, code] : kCodes) {
    if (text == reason) return code;
  }
  return {};
}

Result<std::pair<bool, std::string>> Manager::CanChangeRuntimeHost(const Context& ctx) {
  std::shared_ptr<access::ManagedRuntime> rt;
  // Failing to get a current runtime is treated as having none: rt stays null and only the
  // installation check can still block.
  if (Result<std::shared_ptr<access::ManagedRuntime>> current = CurrentRuntime(); current.ok()) {
    rt = *current;
  }
  // Asked before the catalog, so while a task is still running the answer is the installation
  // reason even if a project already shows as installed.
  PLUVO_ASSIGN_OR_RETURN(bool installing, HasActiveRuntimeInstallation(rt));
  if (installing) return std::make_pair(false, std::string(kReasonInstallation));
  if (rt) {
    // A runtime that cannot list its catalog blocks nothing: a move away from it is the cure.
    Result<std::vector<runtime::catalog::CatalogProject>> projects = rt->ListCatalogProjects(ctx);
    if (projects.ok()) {
      for (const runtime::catalog::CatalogProject& project : *projects) {
        if (project.installed) return std::make_pair(false, std::string(kReasonProjects));
      }
    }
  }
  return std::make_pair(true, std::string());
}

Result<std::pair<bool, std::string>> Manager::CanChangeRuntimeWorkspace(const Context& ctx) {
  {
    std::lock_guard lock(lifecycle_mu_);
    // GetRuntimeWorkspaceSettings holds a use of its own while it asks, so a count of 1 is just
    // the question itself. One more open use makes it 2 and blocks. The lock covers only this read
    // and is gone before the external check runs.
    if (active_operations_ > 1) return std::make_pair(false, std::string(kReasonOperation));
  }
  Result<bool> busy = ExternalWorkspaceBusy(ctx);
  // A check that fails is returned as an error, not as "busy" or "free", so the page never shows a
  // guess.
  if (!busy.ok()) {
    return Errorf("%w: 无法核对生成或登录状态: %v", access::kErrUnavailable, busy.error());
  }
  if (*busy) return std::make_pair(false, std::string(kReasonDependents));
  return CanChangeRuntimeHost(ctx);
}

Result<RuntimeWorkspaceSettings> Manager::GetRuntimeWorkspaceSettings(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  // Set up right after the use begins so that each return below gives it back; a leaked use would
  // keep the count raised and block later changes.
  OnExit releaser([release = use.release] { release(); });
  if (!app_settings_) return kErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(auto decision, CanChangeRuntimeWorkspace(use.ctx));
  // SwitchRuntimeWorkspace holds the same mutex while it writes the setting and swaps runtimes, so
  // the path read here is from before or after a switch, not the middle of one.
  std::lock_guard change(runtime_workspace_change_mu_);
  std::string default_dir = WorkspacePaths().first;
  PLUVO_ASSIGN_OR_RETURN(std::string path,
                         ResolveRuntimeWorkspaceDir(app_settings_.get(), default_dir));
  return WorkspaceDescriptor(std::move(path), std::move(default_dir), decision.first,
                             decision.second);
}

Result<RuntimeWorkspaceSettings> Manager::SetRuntimeWorkspaceSettings(
    const Context& ctx, const RuntimeWorkspaceMutation& mutation) {
  return SwitchRuntimeWorkspace(ctx, mutation.path);
}

Result<RuntimeWorkspaceSettings> Manager::ResetRuntimeWorkspaceSettings(const Context& ctx) {
  // A reset is an ordinary move whose target equals the default, which makes the switch clear the
  // stored key. With no default recorded the empty path is refused as invalid.
  return SwitchRuntimeWorkspace(ctx, WorkspacePaths().first);
}

Result<RuntimeWorkspaceSettings> Manager::SwitchRuntimeWorkspace(const Context& ctx,
                                                                 std::string_view requested) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse change, BeginWorkspaceChange(ctx));
  OnExit releaser([release = change.release] { release(); });
  const Context& cctx = change.ctx;
  if (!app_settings_) return kErrStoreUnavailable;
  // Both locks are held until return. Code that needs both must take them in this order, or two
  // callers could deadlock.
  std::lock_guard change_lock(runtime_workspace_change_mu_);
  std::lock_guard operation_lock(runtime_project_operation_mu_);

  auto normalize = [&]() -> Result<std::string> {
    // A relative path would name a different place for every working directory the server
    // happens to start in.
    if (const std::string_view trimmed = strings::TrimSpace(requested);
        !trimmed.empty() && !filepath::IsAbs(trimmed)) {
      return Errorf("%w: 安装位置必须是绝对路径: %s", access::kErrInvalid, trimmed);
    }
    Result<std::string> path = NormalizeRuntimeWorkspacePath(requested);
    if (!path.ok()) return Errorf("%w: %v", access::kErrInvalid, path.error());
    return path;
  };
  PLUVO_ASSIGN_OR_RETURN(std::string path, normalize());
  auto [default_dir, active_dir] = WorkspacePaths();
  // Compared with the directory in use, not with the stored setting. Naming the active directory
  // therefore skips the checks and the opening, yet still writes the setting below.
  const bool move = !SameRuntimeWorkspacePath(path, active_dir);
  if (move) {
    PLUVO_ASSIGN_OR_RETURN(auto decision, CanChangeRuntimeHost(cctx));
    if (!decision.first) return Errorf("%w: %s", kErrCannotChange, decision.second);
  }
  // Again, just before opening: the directory may have become something else meanwhile.
  PLUVO_ASSIGN_OR_RETURN(path, normalize());
  PLUVO_TRY(cctx.Err());

  std::shared_ptr<access::ManagedRuntime> next;
  if (move) {
    RuntimeOpener opener = RuntimeWorkspaceOpener();
    if (!opener) return Errorf("%w: Runtime 不支持切换安装位置", access::kErrUnavailable);
    Result<std::shared_ptr<access::ManagedRuntime>> opened = opener(path);
    if (!opened.ok()) {
      // A directory refused for what it holds is a wrong choice, not an unavailable runtime.
      const Error& kind =
          Is(opened.error(), kErrRuntimeDirRefused) ? access::kErrInvalid : access::kErrUnavailable;
      return Errorf("%w: 重新初始化 Runtime: %v", kind, opened.error());
    }
    next = *opened;
    if (!next) return Errorf("%w: Runtime 初始化结果为空", access::kErrUnavailable);
    // From here until the swap, next is open but not in service, so each failing branch must close
    // it; the old runtime keeps serving.
    if (Error err = PrepareRuntimeCatalogs(cctx, *next)) {
      CloseReplacedRuntime(next);
      return Errorf("%w: 插件资源不可用 / Plugin resources unavailable: %v",
                    access::kErrUnavailable, err);
    }
    // The listing is only a probe and its result is dropped. A catalog that cannot be listed is
    // tolerated in the runtime being left, but not in the one being entered.
    if (Result<std::vector<runtime::catalog::CatalogProject>> listed =
            next->ListCatalogProjects(cctx);
        !listed.ok()) {
      CloseReplacedRuntime(next);
      return Errorf("%w: 校验新安装位置: %v", access::kErrUnavailable, listed.error());
    }
  }
  // Last point where cancellation stops the switch; after this the setting is written.
  if (Error err = cctx.Err()) {
    CloseReplacedRuntime(next);
    return err;
  }
  // The default is stored as a missing key, not as its path.
  if (SameRuntimeWorkspacePath(path, default_dir)) {
    if (Error err = app_settings_->ClearAppSetting(kRuntimeWorkspaceDirKey)) {
      CloseReplacedRuntime(next);
      return Errorf("clear Runtime workspace setting: %w", err);
    }
  } else if (Error err = app_settings_->SetAppSetting(kRuntimeWorkspaceDirKey, path)) {
    CloseReplacedRuntime(next);
    return Errorf("save Runtime workspace setting: %w", err);
  }
  if (move) {
    std::shared_ptr<access::ManagedRuntime> previous = ReplaceManagedRuntime(next);
    {
      std::unique_lock lock(runtime_workspace_mu_);
      runtime_workspace_active_ = path;
    }
    ClearRuntimeInstallations();
    if (auto* closer = dynamic_cast<access::Closer*>(previous.get())) {
      // Nothing is rolled back here: the setting, the runtime and the active directory have
      // already changed, so this error means "switched, but the cleanup failed".
      if (Error err = closer->Close()) {
        return Errorf("%w: 安装位置已切换，但旧 Runtime 清理失败: %v", access::kErrRequestFailed,
                      err);
      }
    }
  }
  // Asked again because the answer can differ from the one above: saving the active directory
  // while a project is installed succeeds, yet reports can_change as false with its reason.
  PLUVO_ASSIGN_OR_RETURN(auto decision, CanChangeRuntimeHost(cctx));
  return WorkspaceDescriptor(std::move(path), std::move(default_dir), decision.first,
                             decision.second);
}

}  // namespace pluvo::service::runtimemanager
