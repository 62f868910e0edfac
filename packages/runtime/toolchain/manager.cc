/*
 * Installs a project's declared tools with the mise executable and rewrites commands so that they
 * run through "mise exec". The shorter Prepare forms end in PrepareWithProgressPolicy, and Resolve
 * ends in ResolveWithDownloadPolicy. Both paths obtain the executable from ResolveMise, turn the
 * tool map into arguments with ToolArguments and lay PrivateVariables over the environment last. A
 * command finds the tools installed earlier only when both calls are given the same private_root
 * and tools, because nothing is remembered between them.
 */
#include "packages/runtime/toolchain/manager.h"

#include <mutex>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::toolchain {
namespace {

// Tool name "@" version, by name in byte order.
Result<std::vector<std::string>> ToolArguments(const Tools& tools) {
  std::vector<std::string> args;
  for (const auto& [name, version] : tools) {
    // Trimming serves only this check; the name and version are passed on as given. One blank
    // entry fails the whole list.
    if (strings::TrimSpace(name).empty() || strings::TrimSpace(version).empty()) {
      return Error("mise tool names and versions cannot be empty");
    }
    args.push_back(name + "@" + version);
  }
  return args;
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrDependencyUnavailable() {
  static const Error* err = new Error(Sentinel("toolchain dependency unavailable"));
  return *err;
}

// Only builds paths and creates no directory. With root "/p" the result holds "/p/data" for mise
// and "/p/uv/cache" for uv, so nothing lands in the user's own caches.
Variables PrivateVariables(std::string_view private_root) {
  return {{"MISE_DATA_DIR", filepath::Join(private_root, "data")},
          {"MISE_CACHE_DIR", filepath::Join(private_root, "cache")},
          {"MISE_CONFIG_DIR", filepath::Join(private_root, "config")},
          {"MISE_STATE_DIR", filepath::Join(private_root, "state")},
          {"UV_CACHE_DIR", filepath::Join(private_root, "uv", "cache")}};
}

Manager::Manager(engines::Manager* engines, std::string mise_binary, engines::Engine mise)
    : engines_(engines), mise_binary_(std::move(mise_binary)), mise_(std::move(mise)) {}

Result<std::string> Manager::ResolveMise(const Context& ctx,
                                         const std::vector<std::string>& base_urls,
                                         bool allow_release_fallback,
                                         const engines::Output& output) {
  Result<std::string> mise = engines_->ResolveWithBaseURLsAndOutputPolicy(
      ctx, mise_, mise_binary_, base_urls, allow_release_fallback, output);
  // The sentinel goes in with %w so that Is finds it, while the cause follows as text. Callers can
  // therefore test for the sentinel but not for the kind of the cause.
  if (!mise.ok()) return Errorf("mise engine: %w: %v", ErrDependencyUnavailable(), mise.error());
  return mise;
}

Error Manager::PrepareWithProgressPolicy(const Context& ctx, std::string_view environment,
                                         const std::string& project_dir,
                                         std::string_view private_root, const Tools& tools,
                                         const Variables& extra,
                                         const std::vector<std::string>& base_urls,
                                         bool allow_release_fallback, const engines::Output& output,
                                         const PreparationReporter& reporter) {
  // An empty std::function throws when called, and two of the wrappers pass nullptr, hence the
  // test before each report.
  auto report = [&](const char* stage, std::string message) {
    if (reporter) reporter({.stage = stage, .message = std::move(message)});
  };
  // Comes first, so a native project succeeds whatever its tool map holds, blank versions
  // included.
  if (environment == "native") {
    report("tools", "正在使用本机运行环境");
    return Error();
  }
  // Stands before the check of the environment name: "conda" without tools succeeds here, although
  // ResolveWithDownloadPolicy refuses it.
  if (tools.empty()) {
    report("tools", "项目未声明需要安装的运行工具");
    return Error();
  }
  if (environment != "mise") return Errorf("environment %q is unsupported", environment);
  // Checked before the engine is resolved, so a blank version fails without a report or a
  // download.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> tool_args, ToolArguments(tools));
  report("engine", "正在准备 mise 引擎");
  PLUVO_ASSIGN_OR_RETURN(std::string mise,
                         ResolveMise(ctx, base_urls, allow_release_fallback, output));
  report("tools", "正在安装 " + strings::JoinStrings(tool_args, "、"));

  // There is nobody to answer a prompt, hence --yes. The --no- flags keep mise's configuration
  // files and hooks out, so that just the tools appended below are installed.
  runner::Command install{.executable = mise,
                          .args = {"--yes", "--no-config", "--no-env", "--no-hooks", "install"},
                          .cwd = project_dir};
  install.args.insert(install.args.end(), tool_args.begin(), tool_args.end());
  // The runner's allow-listed environment, the caller's variables and the private ones over
  // them: mise never sees the server's own secrets.
  install.env = extra;
  // Assignment through operator[] replaces a value the caller set under the same name; insert
  // would keep the caller's.
  for (auto& [name, value] : PrivateVariables(private_root)) install.env[name] = value;

  std::mutex mu;
  std::string captured;
  // One sink takes both stdout and stderr, and the lock keeps concurrent chunks from corrupting
  // captured. The caller's output runs under the same lock, so its calls never overlap, but a slow
  // one holds up the other stream.
  runner::OutputSink sink = [&](std::string_view data) -> Error {
    std::lock_guard lock(mu);
    captured.append(data);
    if (output) output(data);
    return Error();
  };
  auto [result, err] = runner::Run(ctx, install, {.stdout_sink = sink, .stderr_sink = sink});
  if (err) {
    std::lock_guard lock(mu);
    // The runner's error stays wrapped for callers to inspect, and everything mise printed follows
    // it, since the reason for a failed install is usually found there.
    return Errorf("mise install: %w: %s", err, strings::TrimSpace(captured));
  }
  return Error();
}

Error Manager::PrepareWithProgress(const Context& ctx, std::string_view environment,
                                   const std::string& project_dir, std::string_view private_root,
                                   const Tools& tools, const Variables& extra,
                                   const std::vector<std::string>& base_urls,
                                   const engines::Output& output,
                                   const PreparationReporter& reporter) {
  return PrepareWithProgressPolicy(ctx, environment, project_dir, private_root, tools, extra,
                                   base_urls, true, output, reporter);
}

Error Manager::PrepareWithOutput(const Context& ctx, std::string_view environment,
                                 const std::string& project_dir, std::string_view private_root,
                                 const Tools& tools, const Variables& extra,
                                 const std::vector<std::string>& base_urls,
                                 const engines::Output& output) {
  return PrepareWithProgressPolicy(ctx, environment, project_dir, private_root, tools, extra,
                                   base_urls, true, output, nullptr);
}

Error Manager::Prepare(const Context& ctx, std::string_view environment,
                       const std::string& project_dir, std::string_view private_root,
                       const Tools& tools, const Variables& extra,
                       const std::vector<std::string>& base_urls) {
  // Both callbacks may be null: report tests the reporter and the sink tests output before
  // calling.
  return PrepareWithProgressPolicy(ctx, environment, project_dir, private_root, tools, extra,
                                   base_urls, true, nullptr, nullptr);
}

// Works on its own copy of command and changes just the executable, the arguments and the private
// variables. With node 22 declared, "node app.js" becomes "mise --no-config --no-env --no-hooks
// exec node@22 -- node app.js".
Result<runner::Command> Manager::ResolveWithDownloadPolicy(
    const Context& ctx, std::string_view environment, const std::string& project_dir,
    std::string_view private_root, const Tools& tools, const std::vector<std::string>& base_urls,
    bool allow_release_fallback, runner::Command command) {
  (void)project_dir;
  // Returned untouched, without the private variables.
  if (environment == "native") return command;
  if (environment != "mise") return Errorf("environment %q is unsupported", environment);
  PLUVO_ASSIGN_OR_RETURN(std::string mise,
                         ResolveMise(ctx, base_urls, allow_release_fallback, nullptr));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> tool_args, ToolArguments(tools));
  std::vector<std::string> args = {"--no-config", "--no-env", "--no-hooks", "exec"};
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  // Ends mise's own arguments, so that flags of the command reach the command. It is added even
  // when there are no tools.
  args.push_back("--");
  // The old executable has to move into args before the field is overwritten with mise below.
  args.push_back(std::move(command.executable));
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.executable = std::move(mise);
  command.args = std::move(args);
  for (auto& [name, value] : PrivateVariables(private_root)) command.env[name] = value;
  return command;
}

Result<runner::Command> Manager::Resolve(const Context& ctx, std::string_view environment,
                                         const std::string& project_dir,
                                         std::string_view private_root, const Tools& tools,
                                         runner::Command command) {
  // No mirrors are given and the release fallback is allowed.
  return ResolveWithDownloadPolicy(ctx, environment, project_dir, private_root, tools, {}, true,
                                   std::move(command));
}

}  // namespace pluvo::runtime::toolchain
