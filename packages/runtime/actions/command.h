// Preparation of a project's command, shared by one-shot actions and service starts: the
// working directory resolved to one of the project's own directories, the adapter's
// environment with its secrets, the command's environment and the RUNTIME_ values laid over
// each other, ${NAME} placeholders expanded, and the command wrapped into the project's
// private toolchain.
//
//   PLUVO_ASSIGN_OR_RETURN(runner::Command cmd,
//                          PrepareCommand(rt, ctx, action, run_dir, {}, project, spec));
//   runner::Run(ctx, cmd, io);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/records/adapter.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::actions {

using Values = std::map<std::string, std::string>;

// The RUNTIME_ values of a project; the run directory's three only when run_dir is not empty.
Values RuntimeValues(const records::Project& project, std::string_view run_dir);

// The directory a command runs in: "" or ".", "source", "data", "project", "environment",
// and for actions "run", "input" and "output"; any other relative text below the source.
Result<std::string> ResolveCwd(std::string_view cwd, std::string_view run_dir,
                               const records::Project& project);

// Each entry's value, or its secret resolved through the runtime's resolver.
Result<std::map<std::string, std::string>> ResolveAdapterEnv(
    handle::Runtime& rt, const Context& ctx, const std::map<std::string, records::EnvValue>& env);

// The command ready to run; extra values come after the runtime values and override them.
// The environment holds only the prepared entries: the runner adds its allow-listed part of
// the server's own.
Result<runner::Command> PrepareCommand(handle::Runtime& rt, const Context& ctx,
                                       const records::Command& command, std::string_view run_dir,
                                       const Values& extra, const records::Project& project,
                                       const records::ProjectSpec& spec);

}  // namespace pluvo::runtime::actions
