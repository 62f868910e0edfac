// A new project directory appears under its name only with its create-pending marker
// already inside, and a discarded one leaves its name before anything inside it goes.
// In between it lives beside its final place as ".quorvel-project-<16 hex>", a name that
// proves it is a creation's or removal's leftover, so start-up can remove it whole after a
// kill; an empty directory without that name or a marker is never taken for one.
//
//   bool made = false;
//   PLUVO_TRY(MakeMarkedProjectDirectory(dir, 0755, "", &made));
//   ...
//   PLUVO_TRY(DiscardProjectDirectory(dir));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::service::projects {

inline constexpr std::string_view kUnfinishedProjectDirPrefix = ".quorvel-project-";

// ".quorvel-project-" followed by sixteen lowercase hexadecimal digits.
[[nodiscard]] bool IsUnfinishedProjectDirName(std::string_view name);

// When dir is missing: makes it (mode, missing parents too) with the create-pending marker
// holding content, through a marked directory beside it that is renamed into place without
// replacing anything, and sets *made. Leaves *made false, having changed nothing, when dir
// exists (also when it appeared meanwhile).
[[nodiscard]] Error MakeMarkedProjectDirectory(const std::string& dir, mode_t mode,
                                               std::string_view content, bool* made);

// Renames dir to an unfinished name beside it, then removes that whole. When the removal
// fails and the directory still carries its marker, it is renamed back, so that a retry of
// the creation can finish it where it was.
[[nodiscard]] Error DiscardProjectDirectory(const std::string& dir);

}  // namespace pluvo::service::projects
