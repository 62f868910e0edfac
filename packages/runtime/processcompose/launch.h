// The launch script of one service of a supervised instance: a small POSIX shell script that
// exports the service's environment, records its own process id in a PID file, runs the
// service command as its child, stops that child when told to stop, and stops its own
// process group once process-compose is gone. Every value is single-quoted.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string command,
//                          WriteLaunchScript(dir, "web", "/usr/bin/python3", args, env));
//   // command == "'<dir>/launch-web.sh'", ready for process-compose's shell
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::runtime::processcompose {

// The text in single quotes, each single quote inside written as '"'"'.
[[nodiscard]] std::string ShellQuote(std::string_view text);

// "<dir>/launch-<service>.sh" and "<dir>/service-<service>.pid".
[[nodiscard]] std::string LaunchScriptPath(std::string_view dir, std::string_view service);
[[nodiscard]] std::string ServicePIDPath(std::string_view dir, std::string_view service);

// Writes launch-<service>.sh (mode 0700) into dir and returns its quoted absolute path.
// An environment name outside [A-Za-z_][A-Za-z0-9_]* fails with "invalid environment
// variable name %q" before anything is written.
[[nodiscard]] Result<std::string> WriteLaunchScript(std::string_view dir, std::string_view service,
                                                    std::string_view executable,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env);

// Removes process-compose.yaml and every launch-* file of dir; logs and PID files stay.
// Failures are ignored: the files hold nothing that outlives the instance.
void ScrubLaunchFiles(std::string_view dir);

}  // namespace pluvo::runtime::processcompose
