// Installs the process logger: every record goes to standard error as a coloured line
// and to a daily log file as a JSON line, at the level ConfiguredLogLevel chooses.
//
//   PLUVO_ASSIGN_OR_RETURN(LoggerSetup setup, ConfigureDefaultLogger(cfg.log_path,
//                                                                    {cfg.log_level}));
//   std::cout << "Logs: " << setup.path << "\n";
//   ...
//   if (Error err = setup.close()) pluvo::Log().Error("closing log file", {{"error", err}});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/logging/daily_file_writer.h"
#include "services/server/internal/platform/logging/json_file_handler.h"

namespace pluvo::platform::logging {

// The log location now written and the operation that closes it.
struct LoggerSetup {
  std::string path;
  std::function<Error()> close;
};

// Where the console side writes and where the environment is read; tests replace them.
struct LoggerOutputs {
  LineWriter console;  // standard error when empty
  EnvLookup env;       // the process environment when empty
};

// Colours are off when NO_COLOR is set at all (even empty) or TERM is "dumb" in any case.
bool ColorConsoleEnabled(const EnvLookup& env = ProcessEnv());

// The tee of the console handler and the JSON handler over the file writer, both at the
// ConfiguredLogLevel of the names.
log::Logger NewProcessLogger(std::shared_ptr<DailyFileWriter> file,
                             const std::vector<std::string>& level_names,
                             const LoggerOutputs& outputs = {});

// Makes NewProcessLogger's logger the process default.
void ConfigureLoggerWriter(std::shared_ptr<DailyFileWriter> file,
                           const std::vector<std::string>& level_names,
                           const LoggerOutputs& outputs = {});

// Logs into daily files derived from log_path (DefaultLogPath() when blank), 20 MiB per
// part, without retention.
Result<LoggerSetup> ConfigureDefaultLogger(std::string_view log_path,
                                           const std::vector<std::string>& level_names,
                                           const LoggerOutputs& outputs = {});

}  // namespace pluvo::platform::logging
