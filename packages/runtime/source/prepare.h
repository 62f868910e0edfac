// Prepare: places a runtime project's source tree in its (empty) target directory, from an
// npm package ("npm:" and a name pinned to an exact version), a local directory (copied
// without .git directories, the excluded trees and links), or a Git repository cloned and
// checked out detached at a ref, with submodules.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string revision,
//                          source::Prepare(ctx, repository, ref, staging, {root, cache},
//                                          &git, reporter));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/runtime/gittool/runner.h"
#include "packages/runtime/source/progress.h"

namespace pluvo::runtime::source {

// Git output kept for a failure message.
inline constexpr int64_t kGitTailBytes = 32768;

// The revision prepared: the full commit id for Git, "local" for a local directory, and
// "<name>@<version>" for npm. git and reporter may be null.
[[nodiscard]] Result<std::string> Prepare(const Context& ctx, std::string_view repository,
                                          std::string_view ref, const std::string& target,
                                          const std::vector<std::string>& excluded,
                                          const gittool::GitRunner* git, const Reporter& reporter);

// Whether preparing repository needs Git.
[[nodiscard]] bool RequiresGit(std::string_view repository);

namespace internal {

// An address git fetches from a server: one with a scheme, or "[user@]host:path"; never a
// drive letter or a text that begins with "./" or "../".
[[nodiscard]] bool IsRemoteGitAddress(std::string_view repository);

}  // namespace internal
}  // namespace pluvo::runtime::source
