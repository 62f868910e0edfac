// Runner: runs git so that it never asks a question (no credential helper, no terminal
// prompt), gives up on a transfer that stalls, and speaks the English that progress and
// failure parsing expects. GitRunner and GitRepositoryProber are what source preparation needs
// of it.
//
//   gittool::Runner git("/usr/bin/git");
//   PLUVO_TRY(git.Probe(ctx, "https://example.org/repo.git", stderr_sink));
//   PLUVO_TRY(git.Run(ctx, "", {"clone", "--", url, dir}, nullptr, stderr_sink));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::gittool {

// Starts a command; runner::Run unless a caller gives another.
using RunCommand = std::function<std::pair<runner::CommandResult, Error>(
    const Context&, const runner::Command&, runner::CommandIO)>;

// Runs one git command: cwd empty means the server's working directory.
class GitRunner {
 public:
  virtual ~GitRunner() = default;
  [[nodiscard]] virtual Error Run(const Context& ctx, const std::string& cwd,
                                  const std::vector<std::string>& args,
                                  const runner::OutputSink& stdout_sink,
                                  const runner::OutputSink& stderr_sink) const = 0;
};

// A runner that can also check that a repository answers before a clone.
class GitRepositoryProber {
 public:
  virtual ~GitRepositoryProber() = default;
  [[nodiscard]] virtual Error Probe(const Context& ctx, const std::string& repository,
                                    const runner::OutputSink& stderr_sink) const = 0;
};

inline constexpr std::chrono::minutes kRunLimit{30};
inline constexpr std::chrono::seconds kProbeLimit{20};

// Immutable; safe to use from many threads.
class Runner : public GitRunner, public GitRepositoryProber {
 public:
  explicit Runner(std::string executable, std::vector<std::string> prefix_args = {},
                  std::map<std::string, std::string> environment = {},
                  RunCommand run_command = nullptr);

  // Limited to 30 minutes.
  [[nodiscard]] Error Run(const Context& ctx, const std::string& cwd,
                          const std::vector<std::string>& args,
                          const runner::OutputSink& stdout_sink,
                          const runner::OutputSink& stderr_sink) const override;
  // "ls-remote -- <repository> HEAD", limited to 20 seconds, its output discarded.
  [[nodiscard]] Error Probe(const Context& ctx, const std::string& repository,
                            const runner::OutputSink& stderr_sink) const override;

  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& prefix_args() const { return prefix_args_; }
  const std::map<std::string, std::string>& environment() const { return environment_; }

  // The command that runs git with args, limited to timeout.
  runner::Command CommandFor(const std::string& cwd, const std::vector<std::string>& args,
                             std::chrono::nanoseconds timeout) const;

 private:
  [[nodiscard]] Error Start(const Context& ctx, const std::string& cwd,
                            const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                            const runner::OutputSink& stdout_sink,
                            const runner::OutputSink& stderr_sink) const;

  std::string executable_;
  std::vector<std::string> prefix_args_;
  std::map<std::string, std::string> environment_;
  RunCommand run_command_;
};

}  // namespace pluvo::runtime::gittool
