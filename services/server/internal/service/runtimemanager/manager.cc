/*
 * Admits work on a shared runtime by counting it under one mutex, and shuts that runtime down once
 * the counted uses are gone. A runtime use gets its own context, which ends with the caller's or
 * the manager's, and a release that takes the count back; a lease is only a count. A workspace
 * change is a use that passes through a checking phase and then a switching phase. Close sets a
 * flag that stops admission, cancels the uses and leaves the waiting to a background thread where
 * one can be started. The runtime pointer sits behind a separate lock, with a generation number
 * beside it.
 */
#include "services/server/internal/service/runtimemanager/manager.h"

#include <atomic>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"

namespace pluvo::service::runtimemanager {
namespace {

Error NotAssembled() { return Errorf("%w: Runtime 未装配", access::kErrUnavailable); }
Error ClosingError() { return Errorf("%w: Runtime 正在关闭", access::kErrUnavailable); }
Error UseDuringSwitch() { return Errorf("%w: 请先等待当前 Runtime 操作结束", kErrBusy); }
Error LeaseDuringSwitch() { return Errorf("%w: 正在切换安装位置，请稍后重试", kErrBusy); }
Error NoRuntime() { return Errorf("%w: pluvo-server 未能初始化 Runtime", access::kErrUnavailable); }

// Runs fn on the first call only, from any thread.
Release Once(std::function<void()> fn) {
  // Copies of the returned function share this flag, so a copied release still gives back one
  // count only. A second caller returns at once, even if the first is still running the body.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  return [done, body] {
    if (!done->exchange(true)) (*body)();
  };
}

// A recorded runtime directory: blank, or one that cannot be normalised, is recorded empty.
std::string NormalizedOrEmpty(std::string_view dir) {
  if (strings::TrimSpace(dir).empty()) return "";
  Result<std::string> path = NormalizeRuntimeWorkspacePath(dir);
  return path.ok() ? std::move(path).value() : "";
}

}  // namespace

// source_settings_ copies the settings pointer before app_settings_ moves it. Members are
// initialised in declaration order, so source_settings_ must stay declared ahead of app_settings_.
Manager::Manager(std::shared_ptr<access::AppSettingStore> settings,
                 std::shared_ptr<access::ManagedRuntime> runtime, RuntimeWorkspace workspace)
    : runtime_workspace_open_(std::move(workspace.open)),
      runtime_workspace_default_(NormalizedOrEmpty(workspace.default_dir)),
      runtime_workspace_active_(NormalizedOrEmpty(workspace.active_dir)),
      source_settings_(settings, this, [this] { return PluginCatalogFS(); }),
      app_settings_(std::move(settings)),
      runtime_host_(std::move(runtime)) {
  // Rooted in the background context, so no caller's context can end it; Close cancels it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  lifecycle_ctx_ = ctx;
  lifecycle_cancel_ = cancel;
}

Manager::~Manager() {
  (void)Close(Context::Background());
  {
    // closed_ fires from inside the closer thread, which may still be returning, hence the join.
    // Nothing is joinable if closing ran on a caller's thread.
    std::lock_guard lock(closer_mu_);
    if (closer_.joinable()) closer_.join();
  }
  // Closing waited for their runtime uses, so each has ended or is about to.
  std::lock_guard lock(waiters_mu_);
  for (Waiter& waiter : waiters_) waiter.thread.join();
}

void Manager::AddOperation() {
  std::lock_guard lock(operations_mu_);
  ++operations_;
}

void Manager::DoneOperation() {
  std::lock_guard lock(operations_mu_);
  if (--operations_ == 0) operations_cv_.notify_all();
}

// Expects the caller to have already raised active_operations_ and operations_; the release lowers
// both. With exclusive set it also clears both workspace flags, so the same release serves a
// change that was refused while checking and one that completed.
access::RuntimeUse Manager::OperationContext(const Context& ctx, bool exclusive) {
  auto [use_ctx, cancel] = WithCancel(ctx);
  auto registration = std::make_shared<CancelRegistration>(
      lifecycle_ctx_.AfterCancel([cancel = cancel] { cancel(); }));
  Release release = Once([this, cancel = cancel, registration, exclusive] {
    registration->Stop();
    cancel();
    {
      std::lock_guard lock(lifecycle_mu_);
      --active_operations_;
      if (exclusive) {
        switching_ = false;
        checking_workspace_ = false;
      }
    }
    // Comes last because the closing thread may proceed as soon as operations_ reaches zero, so
    // the other state must be settled by then.
    DoneOperation();
  });
  return {.ctx = use_ctx, .release = std::move(release)};
}

Result<access::RuntimeUse> Manager::BeginRuntimeUse(const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  {
    std::lock_guard lock(lifecycle_mu_);
    if (closing_) return ClosingError();
    if (switching_) return UseDuringSwitch();
    ++active_operations_;
    // Counted while lifecycle_mu_ is still held: Close sets closing_ under that mutex, so the
    // closing thread cannot see zero operations while an admitted use is not yet counted.
    AddOperation();
  }
  return OperationContext(ctx, /*exclusive=*/false);
}

// A lease has no context and is not part of operations_. Its release holds a plain pointer to the
// manager, which must therefore outlive it.
Result<Release> Manager::BeginWorkspaceLease(const Context& ctx, bool admission) {
  PLUVO_TRY(ctx.Err());
  std::lock_guard lock(lifecycle_mu_);
  if (closing_) return ClosingError();
  if (switching_ || (admission && checking_workspace_)) return LeaseDuringSwitch();
  ++workspace_admissions_;
  return Once([this] {
    std::lock_guard lock(lifecycle_mu_);
    --workspace_admissions_;
  });
}

Result<generation::core::WorkspaceLease> Manager::BeginWorkspaceAdmission(const Context& ctx) {
  return BeginWorkspaceLease(ctx, /*admission=*/true);
}

Result<Release> Manager::BeginWorkspaceUse(const Context& ctx) {
  return BeginWorkspaceLease(ctx, /*admission=*/false);
}

Result<bool> Manager::ExternalWorkspaceBusy(const Context& ctx) {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (workspace_admissions_ > 0) return true;
  }
  // The callback runs without lifecycle_mu_, so it may call back into the manager. With no
  // callback installed, the lease count alone decides.
  if (!workspace_busy_) return false;
  return workspace_busy_(ctx);
}

// Checks twice, because the busy check runs unlocked and runtime uses and workspace uses are still
// admitted meanwhile. Setting checking_workspace_ first turns away a second change and new
// admissions.
Result<access::RuntimeUse> Manager::BeginWorkspaceChange(const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  {
    std::lock_guard lock(lifecycle_mu_);
    if (closing_) return ClosingError();
    if (checking_workspace_ || switching_ || active_operations_ > 0 || workspace_admissions_ > 0) {
      return Errorf("%w: 请先等待当前 Runtime、生成或登录操作结束", kErrBusy);
    }
    checking_workspace_ = true;
    ++active_operations_;
    AddOperation();
  }
  access::RuntimeUse change = OperationContext(ctx, /*exclusive=*/true);
  Result<bool> busy = ExternalWorkspaceBusy(change.ctx);
  if (!busy.ok()) {
    change.release();
    return Errorf("%w: 无法核对生成或登录状态: %w", access::kErrUnavailable, busy.error());
  }
  if (*busy) {
    change.release();
    return Errorf("%w: %s", kErrCannotChange, "请先等待生成或登录操作结束");
  }
  std::unique_lock lock(lifecycle_mu_);
  Error refused;
  if (Error err = change.ctx.Err()) {
    refused = err;
  } else if (closing_) {
    // The change itself counts as one operation. If a runtime use began during the check,
    // active_operations_ is 2 and the change is refused.
    refused = ClosingError();
  } else if (active_operations_ != 1 || workspace_admissions_ > 0) {
    refused = UseDuringSwitch();
  }
  if (refused) {
    // The release locks lifecycle_mu_ itself, so calling it with the lock held would deadlock.
    lock.unlock();
    change.release();
    return refused;
  }
  // Both flags change under one lock, leaving no moment in which a new admission could slip in.
  switching_ = true;
  checking_workspace_ = false;
  return change;
}

// A caller that still holds a runtime use must not wait here with a context that never ends:
// operations_ could not reach zero.
Error Manager::Close(const Context& ctx) {
  bool first = false;
  {
    std::lock_guard lock(lifecycle_mu_);
    first = !closing_;
    closing_ = true;
  }
  if (first) {
    // Outside lifecycle_mu_: the uses' cancellation callbacks may call back into the
    // manager.
    lifecycle_cancel_();
    // Held until closer_ is assigned. The thread may fire closed_ before that, and the destructor,
    // taking the same mutex, must find the thread to join.
    std::unique_lock lock(closer_mu_);
    Result<std::thread> closer = StartThread<std::thread>([this] { CloseInBackground(); });
    if (closer.ok()) {
      closer_ = std::move(*closer);
    } else {
      lock.unlock();
      CloseInBackground();  // the caller closes, however long that takes
    }
  }
  if (!closed_.WaitOrEnd(ctx)) return ctx.Err();
  return close_err_;
}

void Manager::CloseInBackground() {
  {
    std::unique_lock lock(operations_mu_);
    operations_cv_.wait(lock, [this] { return operations_ == 0; });
  }
  // Taken out before it is closed, so CurrentRuntime fails from here on instead of handing out a
  // closing runtime.
  std::shared_ptr<access::ManagedRuntime> previous = ReplaceManagedRuntime(nullptr);
  Error close_err;
  if (auto* closer = dynamic_cast<access::Closer*>(previous.get())) close_err = closer->Close();
  previous.reset();
  Error cleanup;
  {
    std::lock_guard lock(lifecycle_mu_);
    cleanup = cleanup_err_;
  }
  if (cleanup && close_err) {
    close_err_ = Join(cleanup, close_err);
  } else {
    close_err_ = cleanup ? cleanup : close_err;
  }
  closed_.Fire();
}

// A failure is returned and also kept in cleanup_err_, which the final Close reports ahead of the
// last runtime's own error. A runtime that does not implement Closer counts as success.
Error Manager::CloseRetiredRuntime(const std::shared_ptr<access::ManagedRuntime>& retired) {
  auto* closer = dynamic_cast<access::Closer*>(retired.get());
  if (closer == nullptr) return Error();
  Error err = closer->Close();
  if (err) {
    std::lock_guard lock(lifecycle_mu_);
    cleanup_err_ = cleanup_err_ ? Join(cleanup_err_, err) : err;
  }
  return err;
}

// The pointer keeps the object alive but not open: closing waits for admitted uses, not for
// pointer holders, so hold a runtime use while working with it.
Result<std::shared_ptr<access::ManagedRuntime>> Manager::CurrentRuntime() const {
  std::shared_lock lock(runtime_host_mu_);
  if (!runtime_host_) return NoRuntime();
  return runtime_host_;
}

uint64_t Manager::RuntimeGeneration() const {
  std::shared_lock lock(runtime_host_mu_);
  return runtime_generation_;
}

std::shared_ptr<access::ManagedRuntime> Manager::ReplaceManagedRuntime(
    std::shared_ptr<access::ManagedRuntime> next) {
  std::unique_lock lock(runtime_host_mu_);
  // After the swap, next holds the old runtime. Returning it keeps its destruction outside the
  // lock and leaves closing it to the caller.
  runtime_host_.swap(next);
  ++runtime_generation_;
  return next;
}

Result<std::pair<std::shared_ptr<access::ManagedRuntime>, runtime::catalog::CatalogProject>>
Manager::CatalogProject(const Context& ctx, std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, CurrentRuntime());
  Result<std::vector<runtime::catalog::CatalogProject>> projects = rt->ListCatalogProjects(ctx);
  if (!projects.ok()) return Errorf("%w: %v", access::kErrUnavailable, projects.error());
  const std::string_view want = strings::TrimSpace(project_id);
  for (runtime::catalog::CatalogProject& project : *projects) {
    if (project.id == want) return std::make_pair(rt, std::move(project));
  }
  return Errorf("%w: 未知的本地生成项目", access::kErrInvalid);
}

Result<access::RuntimeUse> BeginRuntimeUse(Manager* manager, const Context& ctx) {
  // An ended context is reported ahead of a missing manager.
  PLUVO_TRY(ctx.Err());
  if (manager == nullptr) return NotAssembled();
  return manager->BeginRuntimeUse(ctx);
}

Result<Release> BeginWorkspaceAdmission(Manager* manager, const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  if (manager == nullptr) return NotAssembled();
  return manager->BeginWorkspaceAdmission(ctx);
}

Result<Release> BeginWorkspaceUse(Manager* manager, const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  if (manager == nullptr) return NotAssembled();
  return manager->BeginWorkspaceUse(ctx);
}

Result<access::RuntimeUse> BeginWorkspaceChange(Manager* manager, const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  if (manager == nullptr) return NotAssembled();
  return manager->BeginWorkspaceChange(ctx);
}

Error Close(Manager* manager, const Context& ctx) {
  if (manager == nullptr) return Error();
  return manager->Close(ctx);
}

Result<std::shared_ptr<access::ManagedRuntime>> CurrentRuntime(const Manager* manager) {
  // Gives the same error as a manager that holds no runtime, unlike the Begin functions above.
  if (manager == nullptr) return NoRuntime();
  return manager->CurrentRuntime();
}

}  // namespace pluvo::service::runtimemanager
