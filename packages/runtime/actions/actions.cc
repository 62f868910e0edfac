/*
 * Runs a declared action of an installed project as one process and reports how it ended, or
 * prepares that command for a caller to start. Both entry points are admitted as work, take a
 * non-exclusive project lock, load the spec, look up the action and hand it to PrepareCommand.
 * RunAction also creates a run directory and stages the inputs before preparing the command, then
 * feeds both outputs through Tee while the process runs. OnExit guards undo the admission and the
 * lock on every return path, so the order of their declaration matters.
 */
#include "packages/runtime/actions/actions.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/actions/command.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/install/commands.h"
#include "packages/runtime/logfile/writer.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/records/retention.h"
#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::actions {
namespace {

// RunAction keeps its tails in install::LimitedBuffer, while the header promises kOutputTailBytes.
// The assertion stops the build when one constant changes without the other.
static_assert(kOutputTailBytes == install::kErrorTailBytes);

// 20261220T004045.123456789Z: the name of a run directory begins with its UTC time.
std::string RunStamp(const Time& now) {
  // One reading gives both parts of the stamp: the quotient by 1000000000 is the second, the
  // remainder the fraction. Zero-padding each field to a fixed width makes names sort by time as
  // plain text.
  const int64_t ns = now.UnixNano();
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%09lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(ns % 1000000000));
  return text;
}

// Returns a copy of the command, so RunAction can append arguments and environment without
// touching the loaded spec.
Result<records::Command> FindAction(const records::ProjectSpec& spec, std::string_view action) {
  auto it = spec.adapter.actions.find(std::string(action));
  if (it == spec.adapter.actions.end()) {
    return Errorf("action %q: %w", action, handle::ErrNotFound());
  }
  return it->second;
}

// Each chunk goes to the full log, the result's tail and the caller's sink, in that order.
runner::OutputSink Tee(logfile::Writer& log, install::LimitedBuffer& tail,
                       const runner::OutputSink& caller) {
  // The lambda refers to the log and tail but copies the caller's sink, so both must outlive the
  // run. An error from the log ends the chunk there, before the tail or the caller sees it.
  return [&log, &tail, caller](std::string_view data) -> Error {
    auto [n, err] = log.Write(data);
    if (err) return err;
    tail.Write(data);
    if (caller) return caller(data);
    return Error();
  };
}

}  // namespace

std::pair<RunResult, Error> RunAction(handle::Runtime& rt, const Context& ctx,
                                      std::string_view project_id, std::string_view action,
                                      ActionRequest request) {
  RunResult result;
  Result<handle::Admission::Work> admitted = rt.BeginWork(ctx);
  if (!admitted.ok()) return {result, admitted.error()};
  const handle::Admission::Work work = std::move(*admitted);
  // An owned copy declared before the guards, because the pruning lambda refers to it while this
  // function unwinds.
  const std::string id(project_id);
  // Released in reverse order: the project lock, then the pruning, then the work.
  OnExit done{work.done};
  OnExit prune{[&rt, &work, &id] { records::PruneAfterProjectWork(rt, work.ctx, id); }};
  // Held until this function returns, thus for the whole life of the process and not just while
  // the spec is read.
  Result<syncutil::Keyed::Release> locked = rt.locks().Lock(work.ctx, id, /*exclusive=*/false);
  if (!locked.ok()) return {result, locked.error()};
  OnExit unlock{*locked};

  Result<records::LoadedProject> loaded = records::LoadProjectSpec(rt, work.ctx, id);
  if (!loaded.ok()) return {result, loaded.error()};
  Result<records::Command> declared = FindAction(loaded->spec, action);
  if (!declared.ok()) return {result, declared.error()};

  Result<std::string> run_id = handle::RandomID();
  if (!run_id.ok()) return {result, run_id.error()};
  const std::string run_dir =
      filepath::Join(loaded->project.runs_dir, RunStamp(Time::Now()) + "-" + *run_id);
  // Filled in before anything is created, so later failures still tell the caller which run they
  // belong to.
  result.run_id = *run_id;
  result.input_dir = filepath::Join(run_dir, "input");
  result.output_dir = filepath::Join(run_dir, "output");
  const std::string logs_dir = filepath::Join(run_dir, "logs");
  for (const std::string& dir : {result.input_dir, result.output_dir, logs_dir}) {
    if (Error err = MkdirAll(dir, 0700)) return {result, err};
  }
  if (Error err = StageInputs(work.ctx, result.input_dir, request.inputs)) {
    // The error_code overload keeps a failed removal from throwing, and the caller gets the
    // staging error either way.
    std::error_code ignored;
    std::filesystem::remove_all(run_dir, ignored);
    return {result, Errorf("stage action inputs: %w", err)};
  }

  records::Command command = std::move(*declared);
  // Merged before PrepareCommand, so request arguments go through the same expansion as declared
  // ones. Declared {"a"} with requested {"b"} gives {"a", "b"}; for a variable in both, the
  // request's value replaces the action's.
  command.args.insert(command.args.end(), request.args.begin(), request.args.end());
  for (const auto& [name, value] : request.env) command.env[name] = value;
  Result<runner::Command> prepared =
      PrepareCommand(rt, work.ctx, command, run_dir, {}, loaded->project, loaded->spec);
  // A refusal from here on leaves the run directory in place, unlike a staging failure.
  if (!prepared.ok()) return {result, prepared.error()};

  const int64_t limit = rt.config().retention.max_log_file_bytes;
  Result<std::unique_ptr<logfile::Writer>> out_log =
      logfile::Writer::Open(filepath::Join(logs_dir, "stdout.log"), limit);
  if (!out_log.ok()) return {result, out_log.error()};
  Result<std::unique_ptr<logfile::Writer>> err_log =
      logfile::Writer::Open(filepath::Join(logs_dir, "stderr.log"), limit);
  if (!err_log.ok()) {
    (*out_log)->Close().Ignore();
    return {result, err_log.error()};
  }
  install::LimitedBuffer out_tail;
  install::LimitedBuffer err_tail;
  auto [ran, run_err] = runner::Run(work.ctx, *prepared,
                                    {.stdin_source = std::move(request.stdin_source),
                                     .stdout_sink = Tee(**out_log, out_tail, request.stdout_sink),
                                     .stderr_sink = Tee(**err_log, err_tail, request.stderr_sink)});
  // Both logs are closed whatever the run gave, and Join keeps the errors of both. They are
  // reported only when the run itself succeeded, since run_err is returned first.
  Error out_closed = (*out_log)->Close();
  Error closed = Join(out_closed, (*err_log)->Close());

  // A run refused before its start leaves no exit state of its own.
  result.exit_code = ran.started_at.IsZero() ? 0 : ran.exit_code;
  result.stdout_tail = out_tail.String();
  result.stderr_tail = err_tail.String();
  result.started_at = ran.started_at;
  result.finished_at = ran.finished_at;
  if (run_err) {
    // Callers look for handle::ExitError, so the runner's own type is translated here with the
    // code kept. Other errors pass through unchanged, which lets a caller tell a failed process
    // from a refusal.
    if (const runner::ExitError* exit = As<runner::ExitError>(run_err)) {
      return {result, handle::MakeExitError(exit->exit_code, run_err)};
    }
    return {result, run_err};
  }
  return {result, closed};
}

// Lock and admission end when this returns, so they do not cover the process the caller starts.
// The empty run directory makes PrepareCommand refuse the cwd names "run", "input" and "output"
// and leave out the variables that point into a run.
Result<runner::Command> ResolveActionCommand(handle::Runtime& rt, const Context& ctx,
                                             std::string_view project_id, std::string_view action) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                         rt.locks().Lock(work.ctx, project_id, /*exclusive=*/false));
  OnExit unlock{release};
  PLUVO_ASSIGN_OR_RETURN(records::LoadedProject loaded,
                         records::LoadProjectSpec(rt, work.ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(records::Command declared, FindAction(loaded.spec, action));
  return PrepareCommand(rt, work.ctx, declared, "", {}, loaded.project, loaded.spec);
}

}  // namespace pluvo::runtime::actions
