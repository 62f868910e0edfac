// The inputs a plug-in names for a resource action, copied into a private staging directory
// of the call before the action runs, and only from the directories the call may read (the
// workspace, its temporary directory and the directories of the installed resources it
// described). Every path is opened through a confined root, so neither a link nor a path
// swapped for one between check and copy leads outside those directories.
//
//   PLUVO_ASSIGN_OR_RETURN(StagedInputs staged, StagePluginInputs(ctx, roots, temp, inputs));
//   ... run the action with staged.inputs ...
//   staged.cleanup();
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/actions/inputs.h"

namespace pluvo::service::runtimemanager {

inline constexpr int64_t kMaxStagedInputBytes = int64_t{20} << 30;
inline constexpr int64_t kMaxStagedDirectoryEntries = 100000;

struct StagedInputs {
  std::vector<runtime::actions::InputPath> inputs;  // the same names, staged paths
  std::function<void()> cleanup;                    // removes everything staged
};

// The file at an absolute path below one of the roots, read only.
Result<UniqueFd> OpenPluginInput(const std::vector<std::string>& roots, std::string_view path);
// The directory at an absolute path below (or equal to) one of the roots.
Result<ConfinedRoot> PluginInputRoot(const std::vector<std::string>& roots, std::string_view path);

// Stages input i as the entry "i" of a new directory "inputs-<random>" in temp_dir; any
// failure removes the whole staging directory.
Result<StagedInputs> StagePluginInputs(const Context& ctx, const std::vector<std::string>& roots,
                                       const std::string& temp_dir,
                                       const std::vector<runtime::actions::InputPath>& inputs);

}  // namespace pluvo::service::runtimemanager
