// Source fetching and install commands. A project's source comes from the first of its
// download addresses that works; each install command runs with the primary download
// source's environment and, when that fails, once more with the fallback's, writing its own
// capped stdout and stderr logs per attempt. A failure quotes the last 1 MiB of the
// command's standard error.
//
//   PLUVO_ASSIGN_OR_RETURN(FetchedSource src, PrepareRepositorySource(ctx, urls, ref, staged,
//                                                                    excluded, &git, progress));
//   PLUVO_TRY(RunProjectInstallCommands(ctx, commands, logs, progress, log, primary, fallback,
//                                       preparer));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/runtime/gittool/runner.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/installation.h"
#include "packages/runtime/runner/command.h"
#include "packages/runtime/toolchain/manager.h"

namespace pluvo::runtime::install {

// Bytes of standard error a failure message quotes.
inline constexpr size_t kErrorTailBytes = 1048576;

using Environment = std::map<std::string, std::string>;

// Keeps the last kErrorTailBytes written to it, oldest first.
class LimitedBuffer {
 public:
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  std::string data_;
  size_t offset_ = 0;  // the oldest byte once the buffer is full
};

struct FetchedSource {
  std::string revision;
  std::string address;  // the one that worked
};

// Tries each address in order into the (emptied) staged directory; when all fail, their
// failures joined, one per line.
Result<FetchedSource> PrepareRepositorySource(const Context& ctx,
                                              const std::vector<std::string>& addresses,
                                              std::string_view ref, const std::string& staged,
                                              const std::vector<std::string>& excluded,
                                              const gittool::GitRunner* git,
                                              const InstallationReporter& progress);

// Turns an install command and a download-source environment into the command to run.
using CommandPreparer =
    std::function<Result<runner::Command>(const runner::Command&, const Environment& sources)>;

// Runs the commands in order; logs go to logs_dir as 001.stdout.log and 001.stderr.log, the
// fallback attempt's as 001.fallback.stdout.log and 001.fallback.stderr.log. max_log_bytes
// of 0 is 8 MiB.
Error RunProjectInstallCommands(const Context& ctx, const std::vector<runner::Command>& commands,
                                std::string_view logs_dir, const InstallationReporter& progress,
                                const records::InstallationLogReporter& log,
                                const Environment& primary,
                                const std::optional<Environment>& fallback,
                                const CommandPreparer& prepare, int64_t max_log_bytes = 0);

// What an install command runs against: the project tree and its directories.
struct InstallCommandBinding {
  std::vector<std::string> mise_base_urls;
  bool disable_official_fallback = false;
  std::string project_dir;
  std::string external_source_dir;  // an attached project's source; empty otherwise
  std::string cache_dir;
  std::string data_dir;  // the data directory in use
};

// Places the working directory below the tree's source, sets RUNTIME_PROJECT_DIR,
// RUNTIME_SOURCE_DIR, RUNTIME_ENV_DIR, RUNTIME_CACHE_DIR and RUNTIME_DATA_DIR over the
// command's environment and the download-source variables, expands them and wraps the
// command into the project's toolchain.
Result<runner::Command> PrepareInstallCommand(const Context& ctx, handle::Runtime& rt,
                                              runner::Command command, std::string_view environment,
                                              const toolchain::Tools& tools,
                                              const Environment& sources,
                                              const InstallCommandBinding& binding);
// The same for an attached project, whose commands run in its external source directory.
Result<runner::Command> PrepareExternalInstallCommand(const Context& ctx, handle::Runtime& rt,
                                                      runner::Command command,
                                                      std::string_view environment,
                                                      const toolchain::Tools& tools,
                                                      const Environment& sources,
                                                      const InstallCommandBinding& binding);

// A failure to obtain the mise engine becomes ErrRuntimeDependencyUnavailable; anything else
// passes unchanged.
Error MapToolchainError(const Error& err);

}  // namespace pluvo::runtime::install
