/*
 * Fetches a project's source and runs its install commands, falling back to another address or
 * download source when one fails. RunProjectInstallCommands takes the commands in order and gives
 * each to RunAttempt, which has it prepared by the caller's callback, runs it and copies its
 * output to log files, the line reporter and a short error tail. The two public prepare functions
 * share Prepare, which fixes the working directory, environment and tools. Errors are wrapped so
 * that callers can still recognise the kinds that decide about a retry.
 */
#include "packages/runtime/install/commands.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/services.h"
#include "packages/runtime/logfile/writer.h"
#include "packages/runtime/runner/runner.h"
#include "packages/runtime/source/prepare.h"

namespace pluvo::runtime::install {
namespace {

void Report(const InstallationReporter& progress, records::InstallationProgress p) {
  // The reporter is optional; calling an empty std::function would throw.
  if (progress) progress(p);
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so the first reset of a staging
  // directory passes too.
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec) return SysError("remove", path, ec.value());
  return Error();
}

// Command 7 gives "007.stdout.log", and its second attempt "007.fallback.stdout.log", so a retry
// does not write to the files of the first attempt. An int of up to 11 characters fits the buffer.
std::string LogName(int k, bool fallback, std::string_view stream) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", k);
  return std::string(number) + (fallback ? ".fallback" : "") + "." + std::string(stream) + ".log";
}

// "/usr/bin/python3" shows as "python3"; a path with no usable last part shows as "installer".
std::string DisplayName(std::string_view executable) {
  std::string name = strings::TrimSpaceCopy(filepath::Base(executable));
  if (name.empty() || name == ".") return "installer";
  return name;
}

// k counts from 1 and n is the number of commands; fallback marks the second attempt, which
// changes the log names and the start message.
struct Attempt {
  int k = 0;
  int n = 0;
  bool fallback = false;
};

Error RunAttempt(const Context& ctx, const runner::Command& command, const Attempt& attempt,
                 std::string_view logs_dir, const records::InstallationLogReporter& log,
                 const Environment& sources, const CommandPreparer& prepare,
                 int64_t max_log_bytes) {
  // Preparation comes before the logs are opened, so a command that cannot be prepared leaves no
  // log files. The error is wrapped with %w because the caller tests its kind before it retries.
  Result<runner::Command> prepared = prepare(command, sources);
  if (!prepared.ok()) return Errorf("prepare install command %d: %w", attempt.k, prepared.error());
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<logfile::Writer> out,
      logfile::Writer::Open(
          filepath::Join(logs_dir, LogName(attempt.k, attempt.fallback, "stdout")), max_log_bytes));
  Result<std::unique_ptr<logfile::Writer>> err_log = logfile::Writer::Open(
      filepath::Join(logs_dir, LogName(attempt.k, attempt.fallback, "stderr")), max_log_bytes);
  if (!err_log.ok()) {
    // The first log is already open and is closed here; its close result is dropped in favour of
    // the open error.
    out->Close().Ignore();
    return err_log.error();
  }
  std::unique_ptr<logfile::Writer> err = std::move(*err_log);

  // Taken from the command as given, since preparation may replace the executable.
  const std::string name = DisplayName(command.executable);
  records::InstallationLineWriter out_lines(name, "stdout", log);
  records::InstallationLineWriter err_lines(name, "stderr", log);
  if (log) {
    std::string message = Sprintf("开始执行安装命令 %d/%d (%s)", attempt.k, attempt.n, name);
    if (attempt.fallback) message += "，使用备用下载源";
    log({.source = "Runtime", .stream = "system", .message = std::move(message)});
  }

  // Fed from stderr alone; it supplies the text appended to the failure message.
  LimitedBuffer tail;
  // The sinks refer to local writers, which live until after Run. Each sink passes the data on to
  // the line reporter even when the log file refuses it, and returns only the file's error to the
  // runner.
  auto [result, run_err] = runner::Run(ctx, *prepared,
                                       {.stdout_sink =
                                            [&](std::string_view data) {
                                              auto [n, werr] = out->Write(data);
                                              out_lines.Write(data);
                                              return werr;
                                            },
                                        .stderr_sink =
                                            [&](std::string_view data) {
                                              auto [n, werr] = err->Write(data);
                                              tail.Write(data);
                                              err_lines.Write(data);
                                              return werr;
                                            }});
  out_lines.Flush();
  err_lines.Flush();
  // Both closes run before Join combines them. Their error is returned only if the run succeeded;
  // otherwise the run error counts.
  Error closed = Join(out->Close(), err->Close());
  if (!run_err) return closed;

  const std::string text = tail.String();
  const std::string trimmed(strings::TrimSpace(text));
  // An exit with a code becomes the handle's own exit error; other run errors keep their type.
  if (const runner::ExitError* exit = As<runner::ExitError>(run_err)) {
    run_err = handle::MakeExitError(exit->exit_code, run_err);
  }
  if (!trimmed.empty())
    return Errorf("install command %d failed: %w: %s", attempt.k, run_err, trimmed);
  return Errorf("install command %d failed: %w", attempt.k, run_err);
}

// These names serve twice in Prepare: as environment variables of the command and as the
// placeholders expanded in it.
Environment Variables(const InstallCommandBinding& b, bool external) {
  return {
      {"RUNTIME_PROJECT_DIR", b.project_dir},
      {"RUNTIME_SOURCE_DIR",
       external ? b.external_source_dir : filepath::Join(b.project_dir, "source")},
      {"RUNTIME_ENV_DIR", filepath::Join(b.project_dir, "environment")},
      {"RUNTIME_CACHE_DIR", b.cache_dir},
      {"RUNTIME_DATA_DIR", b.data_dir},
  };
}

// Settles the directory first, then merges the environment, expands placeholders and last resolves
// the tools, so the toolchain sees final values.
Result<runner::Command> Prepare(const Context& ctx, handle::Runtime& rt, runner::Command command,
                                std::string_view environment, const toolchain::Tools& tools,
                                const Environment& sources, const InstallCommandBinding& binding,
                                bool external) {
  const std::string base =
      external ? binding.external_source_dir : filepath::Join(binding.project_dir, "source");
  // Relative directories start at base but are confined to this root. For a project that is one
  // level higher: "../environment" is accepted, "../../x" is refused. For an external source both
  // are the same, so "../x" is already refused.
  const std::string& escape_root = external ? binding.external_source_dir : binding.project_dir;
  std::string cwd;
  // "source" means the base itself, which keeps it from becoming source/source.
  if (command.cwd.empty() || command.cwd == "." || command.cwd == "source") {
    cwd = base;
  } else if (strings::HasPrefix(command.cwd, "/")) {
    return Error("absolute cwd is not allowed");
  } else {
    cwd = filepath::Join(base, filepath::Clean(command.cwd));
  }
  Result<std::string> rel = filepath::Rel(escape_root, cwd);
  // Compares with "../" including the slash, so a directory whose name merely begins with two dots
  // is accepted.
  if (!rel.ok() || *rel == ".." || strings::HasPrefix(*rel, "../")) {
    return Error(external ? "install cwd escapes the external source directory"
                          : "install cwd escapes the project staging directory");
  }
  command.cwd = cwd;

  const Environment variables = Variables(binding, external);
  // Later writes win: the runtime's variables override the download source settings, and those
  // override the command's own environment. Values from all three are expanded afterwards.
  for (const auto& [name, value] : sources) command.env[name] = value;
  for (const auto& [name, value] : variables) command.env[name] = value;
  // The moved fields are put back below. The directory and time-out in the result are not read,
  // because command still holds both.
  handle::ExpandedCommand expanded =
      handle::ExpandCommand(std::move(command.executable), std::move(command.args), command.cwd,
                            std::move(command.env), handle::Duration(command.timeout), variables);
  command.executable = std::move(expanded.executable);
  command.args = std::move(expanded.args);
  command.env = std::move(expanded.env);

  Result<runner::Command> resolved = rt.toolchain().ResolveWithDownloadPolicy(
      ctx, environment, binding.project_dir, filepath::Join(binding.project_dir, "environment"),
      tools, binding.mise_base_urls, !binding.disable_official_fallback, std::move(command));
  // Mapped here so that RunProjectInstallCommands recognises an unavailable dependency and does
  // not retry.
  if (!resolved.ok()) return MapToolchainError(resolved.error());
  return resolved;
}

}  // namespace

// Keeps the last kErrorTailBytes bytes in a ring and reports the whole input as written. With a
// size of 8, "abcdef" then "ghij" first fills up to "abcdefgh", then "ij" overwrites the oldest
// two: "ijcdefgh" with offset_ 2.
size_t LimitedBuffer::Write(std::string_view p) {
  const size_t written = p.size();
  // Input that fills the buffer alone replaces everything, and the oldest byte is at 0 again.
  if (p.size() >= kErrorTailBytes) {
    data_.assign(p.substr(p.size() - kErrorTailBytes));
    offset_ = 0;
    return written;
  }
  // While the buffer is filling, offset_ is still 0 and data_ is in plain order.
  if (data_.size() < kErrorTailBytes) {
    const size_t fits = std::min(kErrorTailBytes - data_.size(), p.size());
    data_.append(p.substr(0, fits));
    p.remove_prefix(fits);
  }
  while (!p.empty()) {
    // A chunk ends at the end of the buffer, and the modulo below wraps to the start. Equal
    // lengths in replace keep data_ at its full size.
    const size_t chunk = std::min(kErrorTailBytes - offset_, p.size());
    data_.replace(offset_, chunk, p.substr(0, chunk));
    offset_ = (offset_ + chunk) % kErrorTailBytes;
    p.remove_prefix(chunk);
  }
  return written;
}

std::string LimitedBuffer::String() const {
  // offset_ marks the oldest byte: "ijcdefgh" with offset 2 reads "cdefghij". Before the ring is
  // full the second part is empty.
  return data_.substr(offset_) + data_.substr(0, offset_);
}

// Tries the addresses in order and returns with the first that works, together with the address
// that served it.
Result<FetchedSource> PrepareRepositorySource(const Context& ctx,
                                              const std::vector<std::string>& addresses,
                                              std::string_view ref, const std::string& staged,
                                              const std::vector<std::string>& excluded,
                                              const gittool::GitRunner* git,
                                              const InstallationReporter& progress) {
  std::vector<Error> failures;
  const int n = static_cast<int>(addresses.size());
  for (int i = 0; i < n; ++i) {
    // Cancellation ends the search before the next address and is returned alone, without the
    // failures collected so far.
    if (ctx.Done()) return ctx.Err();
    // Emptied before every try, so files left by a failed address do not mix with those of the
    // next.
    if (Error err = RemoveTree(staged)) return Errorf("reset source staging directory: %w", err);
    if (i > 0) {
      Report(progress, {.phase = "source",
                        .message = Sprintf("源码地址不可用，正在尝试备用地址 %d/%d", i + 1, n)});
    }
    source::Reporter forward = [&progress](const source::Progress& p) {
      Report(progress, {.phase = "source",
                        .message = p.message,
                        .completed = p.completed,
                        .total = p.total,
                        .bytes_transferred = p.bytes_transferred,
                        .bytes_per_second = p.bytes_per_second});
    };
    Result<std::string> revision =
        source::Prepare(ctx, addresses[i], ref, staged, excluded, git, forward);
    if (revision.ok()) return FetchedSource{.revision = *revision, .address = addresses[i]};
    // Prefixed with its address, so the joined error tells which failure belongs to which source.
    failures.push_back(Errorf("%s: %w", addresses[i], revision.error()));
  }
  return Join(failures);
}

// Stops at the first command that fails for good; later commands do not run. Each command starts
// with the primary source again, even if the one before needed the fallback.
Error RunProjectInstallCommands(const Context& ctx, const std::vector<runner::Command>& commands,
                                std::string_view logs_dir, const InstallationReporter& progress,
                                const records::InstallationLogReporter& log,
                                const Environment& primary,
                                const std::optional<Environment>& fallback,
                                const CommandPreparer& prepare, int64_t max_log_bytes) {
  const int n = static_cast<int>(commands.size());
  for (int i = 0; i < n; ++i) {
    const int k = i + 1;
    // completed counts finished commands: step 2 of 3 reports 1 at its start and 2 at its end.
    Report(progress, {.phase = "commands",
                      .message = Sprintf("正在执行安装步骤 %d/%d", k, n),
                      .completed = i,
                      .total = n});
    Error first = RunAttempt(ctx, commands[i], {.k = k, .n = n}, logs_dir, log, primary, prepare,
                             max_log_bytes);
    if (first) {
      // No second attempt without a fallback, after cancellation, or when a runtime dependency is
      // unavailable.
      if (!fallback || ctx.Done() || Is(first, handle::ErrRuntimeDependencyUnavailable())) {
        return first;
      }
      const std::string retry =
          Sprintf("安装步骤 %d/%d 使用首选下载源执行失败，正在使用备用下载源重试", k, n);
      Report(progress, {.phase = "commands", .message = retry, .completed = i, .total = n});
      if (log) log({.source = "Runtime", .stream = "system", .message = retry});
      // Starts from the unchanged command, so nothing the first preparation set carries over into
      // this one.
      Error second = RunAttempt(ctx, commands[i], {.k = k, .n = n, .fallback = true}, logs_dir, log,
                                *fallback, prepare, max_log_bytes);
      if (second) {
        // Both errors are kept, since the first may explain more than the second.
        return Join(Errorf("primary source attempt: %w", first),
                    Errorf("fallback source attempt: %w", second));
      }
    }
    Report(progress, {.phase = "commands",
                      .message = Sprintf("安装步骤 %d/%d 已完成", k, n),
                      .completed = k,
                      .total = n});
  }
  return Error();
}

Result<runner::Command> PrepareInstallCommand(const Context& ctx, handle::Runtime& rt,
                                              runner::Command command, std::string_view environment,
                                              const toolchain::Tools& tools,
                                              const Environment& sources,
                                              const InstallCommandBinding& binding) {
  return Prepare(ctx, rt, std::move(command), environment, tools, sources, binding, false);
}

Result<runner::Command> PrepareExternalInstallCommand(const Context& ctx, handle::Runtime& rt,
                                                      runner::Command command,
                                                      std::string_view environment,
                                                      const toolchain::Tools& tools,
                                                      const Environment& sources,
                                                      const InstallCommandBinding& binding) {
  return Prepare(ctx, rt, std::move(command), environment, tools, sources, binding, true);
}

// The handle's error is wrapped with %w and can be matched by callers; the toolchain's error goes
// in as text only. Other errors, and no error, pass through unchanged.
Error MapToolchainError(const Error& err) {
  if (err && Is(err, toolchain::ErrDependencyUnavailable())) {
    return Errorf("%w: %v", handle::ErrRuntimeDependencyUnavailable(), err);
  }
  return err;
}

}  // namespace pluvo::runtime::install
