// The primary service of a runtime project: start and stop for the settings pages, the
// tail of its log, and the endpoint generation asks for.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/utf8.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/project_status.h"
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace rtc = runtime::catalog;
namespace rts = runtime::services;

// A service that is still starting counts as live: a start must not launch a second one, and a
// stop has to end it too.
bool ServiceLive(std::string_view state) { return state == "starting" || state == "running"; }

// Runs fn when the scope ends, on early returns as well; an empty function is skipped. Several in
// one scope run in reverse order of declaration. A copy would run fn a second time, so keep a
// single object for each release.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

// Checks that the runtime answered with the project's primary service before its state or endpoint
// is used for anything.
Error ValidateRuntimeService(const rts::ServiceInstance& instance,
                             const rtc::CatalogProject& project) {
  if (instance.project_id != project.runtime_project_id ||
      instance.target != project.primary_service) {
    return Errorf("%w: Runtime 返回了错误的服务实例", access::kErrRequestFailed);
  }
  return Error();
}

// Reads until the end of fd, keeping only the last limit bytes.
Result<std::pair<std::string, bool>> ReadPlainTail(int fd, size_t limit) {
  std::string tail;
  std::vector<char> chunk(kRuntimeLogChunk);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "service log", errno);
    }
    if (n == 0) break;
    // Counts the whole stream, since tail forgets what was cut. With a limit of 10 and chunks of 8
    // and 7 bytes, tail grows to 15 and loses its first 5, while total stays 15 and marks the text
    // as truncated.
    total += static_cast<size_t>(n);
    tail.append(chunk.data(), static_cast<size_t>(n));
    // Trimming after each chunk keeps memory to about the limit plus one chunk, however long the
    // stream is.
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
  }
  return std::make_pair(std::move(tail), total > limit);
}

// A log snapshot of the instance (its supervisor's log for an empty service name).
Result<std::pair<std::string, bool>> ReadRuntimeLogSnapshot(const Context& ctx,
                                                            access::ServiceLogger& logs,
                                                            std::string_view instance_id,
                                                            std::string_view service) {
  // The descriptor is owned here and closed on return, on the error paths too.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, logs.ServiceLogs(ctx, instance_id, service));
  PLUVO_ASSIGN_OR_RETURN(auto tail, ReadRuntimeLogTail(fd.get(), kRuntimeLogTailLimit));
  return std::make_pair(RuntimeLogText(tail.first, tail.second), tail.second);
}

}  // namespace

// Seeks to the last limit bytes instead of reading the whole log: 100 bytes with a limit of 30
// start at offset 70, and 20 bytes start at 0. The flag in the result says whether earlier text
// was left out.
Result<std::pair<std::string, bool>> ReadRuntimeLogTail(int fd, size_t limit) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    // A pipe cannot seek at all and is read as a stream.
    if (errno == ESPIPE) return ReadPlainTail(fd, limit);
    // Captured before the next seek, which may overwrite errno. If rewinding works, the log is
    // read from the start as a stream; if it fails too, both errors are reported.
    Error end = SysError("seek", "service log", errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) return Join(end, SysError("seek", "service log", errno));
    return ReadPlainTail(fd, limit);
  }
  // The subtraction is done in the signed off_t, so a log shorter than the limit gives a negative
  // number that max turns into 0.
  const off_t start = std::max<off_t>(0, size - static_cast<off_t>(limit));
  if (::lseek(fd, start, SEEK_SET) < 0) return SysError("seek", "service log", errno);
  std::string tail(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for. The buffer size is fixed by the size measured
  // above, so lines appended meanwhile are not picked up and a busy log cannot keep the loop
  // going.
  while (got < tail.size()) {
    const ssize_t n = ::read(fd, tail.data() + got, tail.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "service log", errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // If the file shrank after it was measured, the unread zero bytes are cut off here.
  tail.resize(got);
  return std::make_pair(std::move(tail), size > static_cast<off_t>(limit));
}

std::string RuntimeLogText(std::string_view tail, bool truncated) {
  std::string text = utf8::ToValid(tail);
  if (truncated) {
    // The cut most likely fell inside a line.
    if (const size_t newline = text.find('\n'); newline != std::string::npos) {
      text.erase(0, newline + 1);
    }
  }
  return text;
}

// Registers a cancellable start under the trimmed project id. A newer start replaces the entry of
// an older one, and the sequence number lets each caller recognise whether the entry is still its
// own.
std::pair<Context, uint64_t> Manager::BeginRuntimeProjectStart(const Context& ctx,
                                                               std::string_view project_id) {
  auto [start_ctx, cancel] = WithCancel(ctx);
  std::lock_guard lock(runtime_start_mu_);
  const uint64_t id = ++runtime_start_sequence_;
  active_runtime_starts_.insert_or_assign(strings::TrimSpaceCopy(project_id),
                                          ActiveRuntimeStart{.id = id, .cancel = cancel});
  return {start_ctx, id};
}

// Removes the entry only if it still carries this id, so a finished start cannot erase a later
// one. Cancelling also ends the derived context after a successful start, so it must not be used
// beyond this call.
void Manager::FinishRuntimeProjectStart(std::string_view project_id, uint64_t id) {
  std::lock_guard lock(runtime_start_mu_);
  auto it = active_runtime_starts_.find(strings::TrimSpace(project_id));
  if (it == active_runtime_starts_.end() || it->second.id != id) return;
  it->second.cancel();
  active_runtime_starts_.erase(it);
}

// Sets the flag before cancelling, so a start that wakes up from the cancel can already tell a
// user's stop from another cancellation. The entry stays for the start itself to remove; without
// one this does nothing.
void Manager::CancelRuntimeProjectStart(std::string_view project_id) {
  std::lock_guard lock(runtime_start_mu_);
  auto it = active_runtime_starts_.find(strings::TrimSpace(project_id));
  if (it == active_runtime_starts_.end()) return;
  it->second.stopped_by_user = true;
  it->second.cancel();
}

// Gives an answer only while the entry exists, so a start has to ask before its
// FinishRuntimeProjectStart runs.
bool Manager::RuntimeProjectStartStopped(std::string_view project_id, uint64_t id) {
  std::lock_guard lock(runtime_start_mu_);
  auto it = active_runtime_starts_.find(strings::TrimSpace(project_id));
  return it != active_runtime_starts_.end() && it->second.id == id && it->second.stopped_by_user;
}

// Takes the plugin resource, the runtime use and the operation lock in that order, then registers
// the start. They are undone in reverse when the function returns, so the registration goes before
// the lock is freed.
Result<RuntimeProjectStatus> Manager::StartRuntimeProject(const Context& ctx,
                                                          std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(Release admission, AcquirePluginResource(strings::TrimSpace(project_id)));
  Deferred release_admission{admission};
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  Deferred release_use{use.release};
  std::unique_lock operation(runtime_project_operation_mu_, std::try_to_lock);
  // A start never waits behind an install or a directory switch; it is refused as busy so
  // that the page does not take the unchanged status for a started service.
  if (!operation.owns_lock()) return Errorf("%w: 请先等待当前 Runtime 操作结束", kErrBusy);
  auto [start_ctx, sequence] = BeginRuntimeProjectStart(use.ctx, project_id);
  Deferred finish{
      [this, project_id, sequence = sequence] { FinishRuntimeProjectStart(project_id, sequence); }};

  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(start_ctx, project_id));
  auto& [rt, project] = found;
  if (!project.installed) return Errorf("%w: 请先安装 %s", access::kErrInvalid, project.name);
  PLUVO_ASSIGN_OR_RETURN(RuntimeProjectStatus status, ProjectStatus(start_ctx, rt, project));
  // A service that is already running or starting is reported as it is, without preparing or
  // starting anything.
  if (status.running || ServiceLive(status.state)) return status;
  PLUVO_TRY(PreparePluginResource(start_ctx, project.id));

  // The stop may have come during the preparation, in which case no service is launched. A context
  // cancelled for another reason still goes to StartService, so that its error is reported.
  const bool stopped_first = start_ctx.Err() && RuntimeProjectStartStopped(project_id, sequence);
  if (!stopped_first) {
    auto [instance, err] =
        rt->StartService(start_ctx, project.runtime_project_id, project.primary_service);
    if (!err) {
      PLUVO_TRY(ValidateRuntimeService(instance, project));
      // A service may come back as "starting": running is then false, the state and URL are still
      // filled in, and the compute device is left out.
      status.running = instance.state == "running";
      status.state = instance.state;
      status.open_url = RuntimeProjectOpenURL(instance, project);
      if (status.running) status.compute_device = ResourceComputeDevice(start_ctx, project.id);
      return status;
    }
    // An error after the user's stop is the expected effect of the cancel and is not reported as a
    // failure.
    if (!RuntimeProjectStartStopped(project_id, sequence)) {
      return Errorf("%w: %v", access::kErrRequestFailed, err);
    }
  }
  // The user stopped the start: what is left is the project's state now.
  project.state = "ready";
  // start_ctx is cancelled by now and would make this lookup fail, hence the fresh context.
  return ProjectStatus(Context::Background(), rt, project);
}

// Does not take the operation lock: a start holds it until it returns, and waiting for it would
// keep the stop from cancelling that start.
Result<RuntimeProjectStatus> Manager::StopRuntimeProject(const Context& ctx,
                                                         std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  Deferred release_use{use.release};
  // Comes before the listing, so that a start under way is told to give up before the live
  // instances are collected and stopped.
  CancelRuntimeProjectStart(project_id);
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(use.ctx, project_id));
  auto& [rt, project] = found;
  Result<std::vector<rts::ServiceInstance>> instances = rt->ListServiceInstances(use.ctx);
  if (!instances.ok()) return Errorf("%w: %v", access::kErrUnavailable, instances.error());
  for (const rts::ServiceInstance& instance : *instances) {
    if (instance.project_id != project.runtime_project_id ||
        instance.target != project.primary_service || !ServiceLive(instance.state)) {
      continue;
    }
    Error err = rt->StopService(use.ctx, instance.id);
    // These three errors mean the service ended between the listing and this call, which is what
    // the stop wanted.
    if (err && !Is(err, runtime::handle::ErrNotFound()) &&
        !Is(err, runtime::handle::ErrNotRunning()) &&
        !Is(err, runtime::processcompose::ErrServiceInstanceNotRunning())) {
      return Errorf("%w: %v", access::kErrRequestFailed, err);
    }
  }
  project.state = "ready";
  return ProjectStatus(use.ctx, rt, project);
}

// Reads the supervisor's log first and falls back to the primary service's own log when that one
// fails or is empty.
Result<RuntimeProjectLogs> Manager::ReadRuntimeProjectLogs(const Context& ctx,
                                                           std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, BeginRuntimeUse(ctx));
  Deferred release_use{use.release};
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(use.ctx, project_id));
  auto& [rt, project] = found;
  Result<rts::ServiceInstance> running = RunningService(use.ctx, *rt, project);
  if (!running.ok()) {
    // Only "not found" means that the service is not running; other errors pass through unchanged.
    if (Is(running.error(), runtime::handle::ErrNotFound())) {
      return Errorf("%w: %s 当前未运行", access::kErrInvalid, project.name);
    }
    return running.error();
  }
  // Reading logs is an optional ability of a runtime, so it is looked up at run time.
  auto* logs = dynamic_cast<access::ServiceLogger*>(rt.get());
  if (logs == nullptr) return Errorf("%w: Runtime 不支持读取服务日志", access::kErrUnavailable);

  Result<std::pair<std::string, bool>> first =
      ReadRuntimeLogSnapshot(use.ctx, *logs, running->id, "");
  RuntimeProjectLogs answer{.state = running->state};
  if (first.ok()) {
    answer.text = first->first;
    answer.truncated = first->second;
  }
  if (!first.ok() || answer.text.empty()) {
    Result<std::pair<std::string, bool>> second =
        ReadRuntimeLogSnapshot(use.ctx, *logs, running->id, project.primary_service);
    if (second.ok()) {
      answer.text = second->first;
      answer.truncated = second->second;
    } else if (!first.ok()) {
      return Errorf("%w: 读取 %s 服务日志: %v", access::kErrRequestFailed, project.name,
                    Join(first.error(), second.error()));
    }
  }
  return answer;
}

// Returns the endpoint of a running service and, if start is set, launches a stopped one first.
// The label only replaces the project's name in the messages.
Result<std::string> Manager::ResolveServiceEndpoint(const Context& ctx, std::string_view project_id,
                                                    std::string_view label, bool start) {
  PLUVO_ASSIGN_OR_RETURN(auto found, CatalogProject(ctx, project_id));
  auto& [rt, project] = found;
  const std::string name = label.empty() ? project.name : std::string(label);
  if (!project.installed) return Errorf("%s 尚未安装，请在本地生成工具中安装", name);
  Result<rts::ServiceInstance> running = RunningService(ctx, *rt, project);
  if (!running.ok() && !Is(running.error(), runtime::handle::ErrNotFound())) {
    return running.error();
  }
  if (running.ok() && running->state == "starting") {
    return Errorf("%s 服务正在启动，请稍后重试", name);
  }
  if (!running.ok()) {
    if (!start) return Errorf("%s 服务尚未启动", name);
    // Only the error matters here; the instance is looked up again below. A start that the user
    // stopped returns no error, so that lookup is also what notices a service that is still
    // absent.
    PLUVO_TRY(StartRuntimeProject(ctx, project.id).error());
    // rt was obtained before the start, so the lookup asks for the runtime that is current now.
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> current, CurrentRuntime());
    running = RunningService(ctx, *current, project);
    if (!running.ok()) return Errorf("启动 %s: %w", name, running.error());
    PLUVO_TRY(ValidateRuntimeService(*running, project));
  }
  std::string endpoint = PrimaryServiceEndpoint(*running, project);
  // The state is not checked again after a start; an empty endpoint is what marks a service that
  // is not ready.
  if (endpoint.empty()) return Errorf("%s 服务尚未就绪", name);
  return endpoint;
}

std::pair<std::string, std::string> Manager::WorkspacePaths() const {
  // Both paths are copied under one lock, so the caller gets a pair that belongs together.
  std::shared_lock lock(runtime_workspace_mu_);
  return {runtime_workspace_default_, runtime_workspace_active_};
}

Manager::RuntimeOpener Manager::RuntimeWorkspaceOpener() const { return runtime_workspace_open_; }

}  // namespace pluvo::service::runtimemanager
