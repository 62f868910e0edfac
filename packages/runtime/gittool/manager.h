// Manager: the git that runtime projects are cloned with. A configured git is used as it is;
// otherwise a pinned Git is installed with micromamba from a conda channel into the runtime
// directory, proven by its version output, recorded with a checksum receipt and reused while
// the receipt still matches.
//
//   gittool::Manager git({.engines = &engines});
//   PLUVO_ASSIGN_OR_RETURN(gittool::Runner runner,
//                          git.Resolve(ctx, micromamba_mirrors, channels, true, output));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/runtime/engines/engine.h"
#include "packages/runtime/engines/manager.h"
#include "packages/runtime/gittool/runner.h"

namespace pluvo::runtime::gittool {

inline constexpr std::string_view kGitVersion = "2.55.0";
// Appended to the channels when the official fallback is allowed.
inline constexpr std::string_view kOfficialChannel = "https://conda.anaconda.org/conda-forge";

struct ManagerOptions {
  engines::Manager* engines = nullptr;  // its root is the runtime directory's root
  std::string git_binary;               // configured git; may be empty
  std::string micromamba_binary;        // configured micromamba; may be empty
  std::string os;                       // empty: the host's
  std::string arch;                     // empty: the host's
  RunCommand run_command;               // null: runner::Run
  engines::Engine micromamba = engines::Micromamba();
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);

  // The runner of the configured git, or of the managed Git, installing it first when its
  // receipt does not verify. Concurrent calls install it once.
  [[nodiscard]] Result<Runner> Resolve(const Context& ctx,
                                       const std::vector<std::string>& micromamba_base_urls,
                                       const std::vector<std::string>& channels,
                                       bool allow_official_fallback, const engines::Output& output);

 private:
  ManagerOptions options_;
  std::mutex mu_;
};

namespace internal {

// Each channel trimmed of blanks and trailing "/", empty ones and repeats dropped, the
// official channel last when the fallback is allowed.
std::vector<std::string> ChannelList(const std::vector<std::string>& channels,
                                     bool allow_official_fallback);

}  // namespace internal
}  // namespace pluvo::runtime::gittool
