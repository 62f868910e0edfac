/*
 * Builds the process logger from a console handler and a JSON file handler that share one
 * BatchLineWriter, and installs it as the default. ConfigureDefaultLogger runs the whole path:
 * directory, daily file, writer, handlers, then the closures that close and flush. A handler
 * queues its finished line under a sink number, and the batch writer passes lines on to that
 * sink's write function. Shared pointers held by handlers, sinks and closures keep the writer and
 * the file alive.
 */
#include "services/server/internal/platform/logging/logger_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/logging/default_log_path.h"
#include "services/server/internal/platform/logging/level.h"
#include "services/server/internal/platform/logging/pretty_handler.h"
#include "services/server/internal/platform/logging/tee_handler.h"
#include "services/server/internal/platform/logging/writev_all.h"

namespace pluvo::platform::logging {

namespace {

EnvLookup EnvOf(const LoggerOutputs& outputs) { return outputs.env ? outputs.env : ProcessEnv(); }

// These numbers index the sink vector built in NewProcessLogger, so its order must stay console
// first, file second.
constexpr size_t kConsoleSink = 0;
constexpr size_t kFileSink = 1;

log::Record DroppedNotice(uint64_t dropped) {
  return log::Record{Time::Now(), log::kWarn, "log lines dropped", {{"dropped_lines", dropped}}};
}

// A console given as a line writer gets the lines one by one.
std::function<Error(std::span<const std::string>)> LinesThrough(LineWriter write) {
  return [write = std::move(write)](std::span<const std::string> lines) {
    Error first;
    for (const std::string& line : lines) {
      Error err = write(line);
      // A failed line does not stop the ones after it; the first error is kept as the result for
      // the batch.
      if (err && !first) first = err;
    }
    return first;
  };
}

std::function<Error(std::span<const std::string>)> ConsoleLines(int fd) {
  // The descriptor is borrowed and not closed here, so it has to stay open until the batch writer
  // is closed.
  return [fd](std::span<const std::string> lines) -> Error {
    std::vector<struct iovec> iov = LineBuffers(lines);
    if (int code = WritevAll(fd, iov)) {
      return SysError("write", fd == STDERR_FILENO ? "/dev/stderr" : "console", code);
    }
    return Error();
  };
}

}  // namespace

std::function<Error()> CloseInOrder(std::shared_ptr<BatchLineWriter> lines,
                                    std::shared_ptr<DailyFileWriter> file) {
  return [lines = std::move(lines), file = std::move(file)] {
    // The queue drains into the file before it closes. A line that failed to reach the
    // console or the file cost only that line, as a direct write would have.
    lines->Close().Ignore();
    return file->Close();
  };
}

bool ConsoleDiscards(int fd) {
  struct stat console {};
  // A descriptor that cannot be examined is treated as closed.
  if (::fstat(fd, &console) != 0) return true;
  if (!S_ISCHR(console.st_mode)) return false;
  struct stat null {};
  // st_rdev names the device itself, so the match does not depend on the path the console was
  // opened by. If /dev/null cannot be examined, the console keeps its lines.
  return ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         console.st_rdev == null.st_rdev;
}

bool ColorConsoleEnabled(const EnvLookup& env) {
  if (!env) return true;
  // Tests whether the variable exists, not its text, so an empty NO_COLOR also turns colours off.
  if (env("NO_COLOR")) return false;
  std::optional<std::string> term = env("TERM");
  return !(term && strings::EqualFoldASCII(*term, "dumb"));
}

ProcessLogger NewProcessLogger(std::shared_ptr<DailyFileWriter> file,
                               const std::vector<std::string>& level_names,
                               const LoggerOutputs& outputs) {
  EnvLookup env = EnvOf(outputs);
  const int level = ConfiguredLogLevel(level_names, env);
  const bool color = ColorConsoleEnabled(env);
  // Formats the dropped-lines notice only; it writes nothing itself.
  auto notice_format =
      std::make_shared<PrettyHandler>([](std::string_view) { return Error(); }, level, color);

  // Each sink words the dropped-lines notice in its own format, so the file still holds one JSON
  // object per line and the console stays readable.
  BatchLineWriter::Sink console_sink{
      .write = outputs.console ? LinesThrough(outputs.console) : ConsoleLines(outputs.console_fd),
      .dropped_notice = [notice_format](uint64_t dropped) {
        return notice_format->Format(DroppedNotice(dropped)) + "\n";
      }};
  BatchLineWriter::Sink file_sink{
      .write = [file = std::move(file)](
                   std::span<const std::string> lines) { return file->WriteLines(lines); },
      .dropped_notice =
          [](uint64_t dropped) { return EncodeJSONRecord(DroppedNotice(dropped)) + "\n"; }};
  auto writer = std::make_shared<BatchLineWriter>(
      std::vector<BatchLineWriter::Sink>{std::move(console_sink), std::move(file_sink)});

  // The handlers keep the writer alive for as long as anything logs through them.
  auto json = NewJSONFileHandler(QueuedLineWriter(writer, kFileSink), level,
                                 /*concurrent_writer=*/true);
  // A console nobody can read (a sidecar's standard error sent to /dev/null) would cost
  // every record a formatted line for nothing.
  if (!outputs.console && ConsoleDiscards(outputs.console_fd)) {
    return ProcessLogger{log::Logger(std::move(json)), std::move(writer)};
  }
  auto pretty = std::make_shared<PrettyHandler>(QueuedLineWriter(writer, kConsoleSink), level,
                                                color, /*concurrent_writer=*/true);
  log::Logger logger(
      std::make_shared<TeeHandler>(std::vector<std::shared_ptr<log::Handler>>{pretty, json}));
  return ProcessLogger{std::move(logger), std::move(writer)};
}

std::shared_ptr<BatchLineWriter> ConfigureLoggerWriter(std::shared_ptr<DailyFileWriter> file,
                                                       const std::vector<std::string>& level_names,
                                                       const LoggerOutputs& outputs) {
  ProcessLogger made = NewProcessLogger(std::move(file), level_names, outputs);
  // From here on the default logger's handlers share ownership of the writer, so the returned
  // pointer is for closing and flushing, not for keeping it alive.
  log::SetDefault(std::move(made.logger));
  return made.writer;
}

Result<LoggerSetup> ConfigureDefaultLogger(std::string_view log_path,
                                           const std::vector<std::string>& level_names,
                                           const LoggerOutputs& outputs) {
  std::string path(strings::TrimSpace(log_path));
  if (path.empty()) path = DefaultLogPath(EnvOf(outputs));
  // Mode 0700 keeps newly made log directories private to the user running the server.
  if (Error err = MkdirAll(filepath::Dir(path), 0700))
    return Errorf("creating log directory: %w", err);
  auto writer = NewDailyFileWriter(path);
  // Both steps that can fail come before the default logger is replaced, so an error leaves the
  // previous logger in place.
  if (!writer.ok()) return Errorf("opening log file: %w", writer.error());
  std::shared_ptr<DailyFileWriter> file = *writer;
  std::shared_ptr<BatchLineWriter> lines = ConfigureLoggerWriter(file, level_names, outputs);
  // The close closure holds the file as well as the writer, and flush holds the writer, so both
  // work after this function's own pointers are gone.
  return LoggerSetup{file->CurrentPath(), CloseInOrder(lines, file), [lines] { lines->Flush(); }};
}

}  // namespace pluvo::platform::logging
