// Run: starts one external program as the leader of a new process group, feeds it its
// input, hands its output to the caller's sinks and waits for it. A time-out or the end of
// the context kills the whole group with SIGKILL at once. Third-party programs get only an
// allow-listed part of the server's environment, so the server's secrets never reach them.
//
//   auto [result, err] = runner::Run(ctx, {.executable = "go", .args = {"mod", "download"},
//                                          .cwd = dir}, {.stderr_sink = log});
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::runner {

// How long the output of a child that has exited may stay open (a descendant outside its
// group can hold it) before the run gives it up and fails.
inline constexpr std::chrono::seconds kWaitDelay{2};

// Blocks until the child has ended and its output was delivered. Before the start the error
// is plain (the context's, "start <program>: <cause>", a pipe's); once the child started it
// is an ExitError. Safe to call from many threads at once.
[[nodiscard]] std::pair<CommandResult, Error> Run(const Context& ctx, const Command& command,
                                                  CommandIO io = {});

// The child's environment: PATH, HOME, LANG, LC_ALL, TMPDIR, TZ and the proxy variables
// (upper and lower case) from lookup, then env laid over them; NAME=value sorted by name.
[[nodiscard]] std::vector<std::string> CommandEnvironment(
    const std::map<std::string, std::string>& env, const EnvLookup& lookup = ProcessEnv());

}  // namespace pluvo::runtime::runner
