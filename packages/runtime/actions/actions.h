// One-shot actions of installed runtime projects. RunAction runs a declared action in a run
// directory of its own (runs/<stamp>-<run id>/ with input, output and logs), staging the
// caller's inputs first, streaming both outputs to full rotating logs, to 1 MiB tails for the
// result and to the caller's sinks; ResolveActionCommand prepares an action for a caller
// that starts the process itself.
//
//   auto [result, err] = RunAction(rt, ctx, "demo", "convert", {.args = {"--fast"}});
//   if (const handle::ExitError* exit = As<handle::ExitError>(err)) code = exit->exit_code;
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/runtime/actions/inputs.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::actions {

// Bytes of each output stream a result keeps: the last ones.
inline constexpr size_t kOutputTailBytes = 1048576;

struct ActionRequest {
  std::vector<std::string> args;           // after the action's own arguments
  std::map<std::string, std::string> env;  // over the action's own, never over RUNTIME_ values
  std::vector<InputPath> inputs;           // copied into the run's input directory
  runner::Stdin stdin_source;              // none: no input
  runner::OutputSink stdout_sink;          // none: discarded
  runner::OutputSink stderr_sink;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("args", &ActionRequest::args, json::kOmitEmpty),
                      json::Field("env", &ActionRequest::env, json::kOmitEmpty),
                      json::Field("inputs", &ActionRequest::inputs, json::kOmitEmpty));
};

struct RunResult {
  std::string run_id;
  // -1 when the process did not start, was killed or left no exit state; 0 when the run was
  // refused before its start.
  int exit_code = 0;
  std::string stdout_tail;
  std::string stderr_tail;
  std::string input_dir;
  std::string output_dir;
  Time started_at;
  Time finished_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("runId", &RunResult::run_id), json::Field("exitCode", &RunResult::exit_code),
      json::Field("stdout", &RunResult::stdout_tail, json::kOmitEmpty),
      json::Field("stderr", &RunResult::stderr_tail, json::kOmitEmpty),
      json::Field("inputDir", &RunResult::input_dir),
      json::Field("outputDir", &RunResult::output_dir),
      json::Field("startedAt", &RunResult::started_at),
      json::Field("finishedAt", &RunResult::finished_at));
};

// Blocks until the process has ended. A run that started and failed (a non-zero exit, a
// time-out, a cancellation) gives a handle::ExitError with its code; the result is filled
// whenever the process was started or attempted.
[[nodiscard]] std::pair<RunResult, Error> RunAction(handle::Runtime& rt, const Context& ctx,
                                                    std::string_view project_id,
                                                    std::string_view action, ActionRequest request);

// The action as declared, prepared without a run directory. Its environment holds the
// prepared entries only.
Result<runner::Command> ResolveActionCommand(handle::Runtime& rt, const Context& ctx,
                                             std::string_view project_id, std::string_view action);

}  // namespace pluvo::runtime::actions
