#include "packages/runtime/gittool/runner.h"

#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::gittool {

Runner::Runner(std::string executable, std::vector<std::string> prefix_args,
               std::map<std::string, std::string> environment, RunCommand run_command)
    : executable_(std::move(executable)),
      prefix_args_(std::move(prefix_args)),
      environment_(std::move(environment)),
      run_command_(run_command ? std::move(run_command) : RunCommand(&runner::Run)) {}

runner::Command Runner::CommandFor(const std::string& cwd, const std::vector<std::string>& args,
                                   std::chrono::nanoseconds timeout) const {
  runner::Command command{.executable = executable_,
                          .args = prefix_args_,
                          .cwd = cwd,
                          .env = environment_,
                          .timeout = timeout};
  // No credential helper and no prompt: git fails instead of asking; a transfer below one
  // byte per second for a minute fails instead of hanging.
  for (const char* arg :
       {"-c", "credential.helper=", "-c", "http.lowSpeedLimit=1", "-c", "http.lowSpeedTime=60"}) {
    command.args.push_back(arg);
  }
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env["GIT_TERMINAL_PROMPT"] = "0";
  command.env["GCM_INTERACTIVE"] = "Never";
  // Progress and failures are parsed in git's English wording.
  command.env["LC_ALL"] = "C";
  command.env["LANG"] = "C";
  return command;
}

Error Runner::Start(const Context& ctx, const std::string& cwd,
                    const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                    const runner::OutputSink& stdout_sink,
                    const runner::OutputSink& stderr_sink) const {
  auto [result, err] = run_command_(ctx, CommandFor(cwd, args, timeout),
                                    {.stdout_sink = stdout_sink, .stderr_sink = stderr_sink});
  return err;
}

Error Runner::Run(const Context& ctx, const std::string& cwd, const std::vector<std::string>& args,
                  const runner::OutputSink& stdout_sink,
                  const runner::OutputSink& stderr_sink) const {
  return Start(ctx, cwd, args, kRunLimit, stdout_sink, stderr_sink);
}

Error Runner::Probe(const Context& ctx, const std::string& repository,
                    const runner::OutputSink& stderr_sink) const {
  return Start(ctx, "", {"ls-remote", "--", repository, "HEAD"}, kProbeLimit, nullptr, stderr_sink);
}

}  // namespace pluvo::runtime::gittool
