#include "packages/tools/pluginhost/tool_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "packages/base/env.h"

namespace pluvo::tools::pluginhost {

std::vector<std::string> ToolProcessEnvironment(const std::vector<std::string_view>& names) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (std::string_view name : names) {
    if (std::optional<std::string> value = LookupEnv(name)) {
      env.push_back(std::string(name) + "=" + *value);
    }
  }
  return env;
}

bool ExitedCleanly(int wait_status) {
  return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<std::unique_ptr<ToolProcess>> ToolProcess::Start(const Context& ctx,
                                                        ToolProcessOptions options,
                                                        StartFailure* failure) {
  SubprocessOptions sub;
  sub.path = std::move(options.path);
  sub.args = std::move(options.args);
  sub.dir = std::move(options.dir);
  sub.env = std::move(options.env);
  // The pipes of a child that is gone are given up this long after its exit; with the
  // group killed at once the delay is never spent waiting for a graceful end.
  sub.kill_delay = std::chrono::milliseconds(1000);
  // The child is bound to ctx here rather than in Subprocess, whose cancellation sends
  // SIGTERM first.
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Subprocess> child,
                         Subprocess::Start(Context::Background(), std::move(sub), failure));
  auto process = std::unique_ptr<ToolProcess>(new ToolProcess());
  process->target_ = std::make_shared<KillTarget>();
  process->target_->group = child->pid();
  process->child_ = std::move(child);
  process->cancel_ = ctx.AfterCancel([target = process->target_] {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->group > 0) ::killpg(target->group, SIGKILL);
  });
  return process;
}

ToolProcess::~ToolProcess() {
  Kill();
  Wait();
}

Error ToolProcess::WriteStdin(std::string_view data) { return child_->WriteStdin(data); }

void ToolProcess::CloseStdin() { child_->CloseStdin(); }

Result<std::optional<std::string>> ToolProcess::ReadLine(size_t max_line) {
  return child_->ReadLine(max_line);
}

Result<BoundedOutput> ToolProcess::ReadOutput(size_t limit) {
  BoundedOutput out;
  for (;;) {
    Result<std::optional<std::string>> line = child_->ReadLine(limit);
    if (!line.ok()) {
      if (!Is(line.error(), kErrLineTooLong)) return line.error();
      out.exceeded = true;
      Kill();
      return out;
    }
    if (!line->has_value()) return out;
    const std::string& text = **line;
    const size_t room = limit - out.data.size();
    if (out.exceeded || text.size() + 1 > room) {
      out.data.append(text, 0, std::min(text.size(), room));
      out.exceeded = true;
      continue;
    }
    out.data.append(text).push_back('\n');
  }
}

void ToolProcess::Kill() {
  std::lock_guard<std::mutex> lock(target_->mu);
  if (target_->group > 0) ::killpg(target_->group, SIGKILL);
}

int ToolProcess::Wait() {
  std::call_once(wait_once_, [this] {
    // The exit is awaited without reaping, so the group's id stays ours for the kill below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    cancel_.Stop();
    // Whatever the child left running in its group goes with it.
    Kill();
    {
      // Reaping frees the id: nothing may signal it from here on.
      std::lock_guard<std::mutex> lock(target_->mu);
      target_->group = -1;
    }
    status_ = child_->Close();
  });
  return status_;
}

}  // namespace pluvo::tools::pluginhost
