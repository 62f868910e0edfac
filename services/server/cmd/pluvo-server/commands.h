// The bodies of the executable's commands and the entry routine that picks one, runs it
// and turns its error into one line on standard error and exit status 1.
//
//   cmd::CommandEnv env{.lookup = pluvo::ProcessEnv(), .out = &std::cout, .err = &std::cerr,
//                       .executable_path = config::ExecutablePath()};
//   return cmd::Run({argv + 1, argv + argc}, env);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/cmd/pluvo-server/flags.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::cmd {

// What a command reads and writes besides its arguments; tests pass their own.
struct CommandEnv {
  EnvLookup lookup;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::string executable_path;  // "" when unknown
};

// The settled configuration of serve before anything is opened or bound.
struct ServeConfig {
  config::ServerConfig server;
  std::string config_path;  // absolute, "" without a file
};

// Loads the configuration the way serve does: the file over the defaults, the
// environment, the workspace flag, the sidecar defaults and the packaged tools.
[[nodiscard]] Result<ServeConfig> SettleServeConfig(const ServeOptions& options,
                                                    const CommandEnv& env);

// Serves the workspace until a signal, the end of standard input (when asked for) or a
// failure ends it (serve.cc).
Error RunServe(const std::vector<std::string>& args, const CommandEnv& env);
// Runs one of the three MCP commands (document, external, generation) over stdio.
Error RunMCP(CommandKind kind, const std::vector<std::string>& args, const CommandEnv& env);
Error RunRestoreAssetLayout(const std::vector<std::string>& args, const CommandEnv& env);

// Chooses and runs the command; returns the exit status (0, or 1 after writing the error).
int Run(const std::vector<std::string>& args, const CommandEnv& env);

}  // namespace pluvo::cmd
