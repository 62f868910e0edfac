#include "services/server/internal/platform/logging/logger_setup.h"

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/logging/default_log_path.h"
#include "services/server/internal/platform/logging/level.h"
#include "services/server/internal/platform/logging/pretty_handler.h"
#include "services/server/internal/platform/logging/tee_handler.h"

namespace pluvo::platform::logging {

namespace {

EnvLookup EnvOf(const LoggerOutputs& outputs) { return outputs.env ? outputs.env : ProcessEnv(); }

}  // namespace

bool ColorConsoleEnabled(const EnvLookup& env) {
  if (!env) return true;
  if (env("NO_COLOR")) return false;
  std::optional<std::string> term = env("TERM");
  return !(term && strings::EqualFoldASCII(*term, "dumb"));
}

log::Logger NewProcessLogger(std::shared_ptr<DailyFileWriter> file,
                             const std::vector<std::string>& level_names,
                             const LoggerOutputs& outputs) {
  EnvLookup env = EnvOf(outputs);
  int level = ConfiguredLogLevel(level_names, env);
  LineWriter console = outputs.console ? outputs.console : StderrLineWriter();
  auto pretty =
      std::make_shared<PrettyHandler>(std::move(console), level, ColorConsoleEnabled(env));
  auto json =
      NewJSONFileHandler([file = std::move(file)](
                             std::string_view line) -> Error { return file->Write(line).error(); },
                         level);
  return log::Logger(
      std::make_shared<TeeHandler>(std::vector<std::shared_ptr<log::Handler>>{pretty, json}));
}

void ConfigureLoggerWriter(std::shared_ptr<DailyFileWriter> file,
                           const std::vector<std::string>& level_names,
                           const LoggerOutputs& outputs) {
  log::SetDefault(NewProcessLogger(std::move(file), level_names, outputs));
}

Result<LoggerSetup> ConfigureDefaultLogger(std::string_view log_path,
                                           const std::vector<std::string>& level_names,
                                           const LoggerOutputs& outputs) {
  std::string path(strings::TrimSpace(log_path));
  if (path.empty()) path = DefaultLogPath(EnvOf(outputs));
  if (Error err = MkdirAll(filepath::Dir(path), 0700))
    return Errorf("creating log directory: %w", err);
  auto writer = NewDailyFileWriter(path);
  if (!writer.ok()) return Errorf("opening log file: %w", writer.error());
  std::shared_ptr<DailyFileWriter> file = *writer;
  ConfigureLoggerWriter(file, level_names, outputs);
  return LoggerSetup{file->CurrentPath(), [file] { return file->Close(); }};
}

}  // namespace pluvo::platform::logging
