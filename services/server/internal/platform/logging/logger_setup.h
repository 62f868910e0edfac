// Installs the process logger: every record goes to standard error as a coloured line
// and to a daily log file as a JSON line, at the level ConfiguredLogLevel chooses. Records
// are encoded on the thread that logs them and written by one writer thread in batches;
// closing writes everything logged before the close.
//
//   PLUVO_ASSIGN_OR_RETURN(LoggerSetup setup, ConfigureDefaultLogger(cfg.log_path,
//                                                                    {cfg.log_level}));
//   std::cout << "Logs: " << setup.path << "\n";
//   ...
//   if (Error err = setup.close()) pluvo::Log().Error("closing log file", {{"error", err}});
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/logging/batch_line_writer.h"
#include "services/server/internal/platform/logging/daily_file_writer.h"
#include "services/server/internal/platform/logging/json_file_handler.h"

namespace pluvo::platform::logging {

// The log location now written, the operation that closes it, and one that waits until
// every record logged before it is written (for readers of the file while it is open).
struct LoggerSetup {
  std::string path;
  std::function<Error()> close;
  std::function<void()> flush;
};

// Where the console side writes and where the environment is read; tests replace them.
struct LoggerOutputs {
  LineWriter console;              // console_fd when empty
  EnvLookup env;                   // the process environment when empty
  int console_fd = STDERR_FILENO;  // the console when no writer is given
};

// The descriptor throws away what is written to it (/dev/null), or is not open: a console
// there gets no lines, and nothing is formatted for it.
bool ConsoleDiscards(int fd);

// Colours are off when NO_COLOR is set at all (even empty) or TERM is "dumb" in any case.
bool ColorConsoleEnabled(const EnvLookup& env = ProcessEnv());

// The process logger and the writer thread its records go through; the writer must be
// closed before the file, so that the file gets every line.
struct ProcessLogger {
  log::Logger logger;
  std::shared_ptr<BatchLineWriter> writer;
};

// The tee of the console handler and the JSON handler over the file writer, both at the
// ConfiguredLogLevel of the names, both writing through one new writer thread; only the
// JSON handler when the console discards its lines.
ProcessLogger NewProcessLogger(std::shared_ptr<DailyFileWriter> file,
                               const std::vector<std::string>& level_names,
                               const LoggerOutputs& outputs = {});

// Makes NewProcessLogger's logger the process default and returns its writer.
std::shared_ptr<BatchLineWriter> ConfigureLoggerWriter(std::shared_ptr<DailyFileWriter> file,
                                                       const std::vector<std::string>& level_names,
                                                       const LoggerOutputs& outputs = {});

// Closes the writer thread (writing what is queued), then the file; the file's result.
std::function<Error()> CloseInOrder(std::shared_ptr<BatchLineWriter> lines,
                                    std::shared_ptr<DailyFileWriter> file);

// Logs into daily files derived from log_path (DefaultLogPath() when blank), 20 MiB per
// part, without retention.
Result<LoggerSetup> ConfigureDefaultLogger(std::string_view log_path,
                                           const std::vector<std::string>& level_names,
                                           const LoggerOutputs& outputs = {});

}  // namespace pluvo::platform::logging
