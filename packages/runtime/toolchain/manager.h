// Manager: the private toolchain of a runtime project. In environment "native" a project runs
// on the machine's own tools; in environment "mise" its declared tool versions are installed
// by mise below the project's private root, and each command is rewritten to run inside them.
//
//   toolchain::Manager tools(&engines);
//   PLUVO_TRY(tools.Prepare(ctx, "mise", project_dir, env_dir, {{"node", "22"}}, {}, mirrors));
//   PLUVO_ASSIGN_OR_RETURN(runner::Command cmd,
//                          tools.Resolve(ctx, "mise", project_dir, env_dir, tools, command));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/runtime/engines/engine.h"
#include "packages/runtime/engines/manager.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::toolchain {

// Wrapped around every failure to obtain the mise executable, so that callers can tell it
// from a failed install: "toolchain dependency unavailable".
const Error& ErrDependencyUnavailable();

struct PreparationProgress {
  std::string stage;  // "engine" or "tools"
  std::string message;
};
using PreparationReporter = std::function<void(const PreparationProgress&)>;

using Tools = std::map<std::string, std::string>;      // tool name to version
using Variables = std::map<std::string, std::string>;  // environment variables

// MISE_DATA_DIR, MISE_CACHE_DIR, MISE_CONFIG_DIR, MISE_STATE_DIR and UV_CACHE_DIR below root.
Variables PrivateVariables(std::string_view private_root);

// Holds no state of its own: preparations and resolutions may run at once.
class Manager {
 public:
  // engines must outlive the manager. mise_binary, when not empty, is used instead of the
  // managed or shipped copy; mise is the pinned engine to resolve otherwise.
  explicit Manager(engines::Manager* engines, std::string mise_binary = "",
                   engines::Engine mise = engines::Mise());

  [[nodiscard]] Error PrepareWithProgressPolicy(
      const Context& ctx, std::string_view environment, const std::string& project_dir,
      std::string_view private_root, const Tools& tools, const Variables& extra,
      const std::vector<std::string>& base_urls, bool allow_release_fallback,
      const engines::Output& output, const PreparationReporter& reporter);
  [[nodiscard]] Error PrepareWithProgress(const Context& ctx, std::string_view environment,
                                          const std::string& project_dir,
                                          std::string_view private_root, const Tools& tools,
                                          const Variables& extra,
                                          const std::vector<std::string>& base_urls,
                                          const engines::Output& output,
                                          const PreparationReporter& reporter);
  [[nodiscard]] Error PrepareWithOutput(const Context& ctx, std::string_view environment,
                                        const std::string& project_dir,
                                        std::string_view private_root, const Tools& tools,
                                        const Variables& extra,
                                        const std::vector<std::string>& base_urls,
                                        const engines::Output& output);
  [[nodiscard]] Error Prepare(const Context& ctx, std::string_view environment,
                              const std::string& project_dir, std::string_view private_root,
                              const Tools& tools, const Variables& extra,
                              const std::vector<std::string>& base_urls);

  // The command to run in place of command; its own working directory and time-out are kept.
  [[nodiscard]] Result<runner::Command> ResolveWithDownloadPolicy(
      const Context& ctx, std::string_view environment, const std::string& project_dir,
      std::string_view private_root, const Tools& tools, const std::vector<std::string>& base_urls,
      bool allow_release_fallback, runner::Command command);
  [[nodiscard]] Result<runner::Command> Resolve(const Context& ctx, std::string_view environment,
                                                const std::string& project_dir,
                                                std::string_view private_root, const Tools& tools,
                                                runner::Command command);

 private:
  [[nodiscard]] Result<std::string> ResolveMise(const Context& ctx,
                                                const std::vector<std::string>& base_urls,
                                                bool allow_release_fallback,
                                                const engines::Output& output);

  engines::Manager* engines_;
  std::string mise_binary_;
  engines::Engine mise_;
};

}  // namespace pluvo::runtime::toolchain
