// Creates a directory and every missing parent, like `mkdir -p`.
//
//   PLUVO_TRY(pluvo::MkdirAll(cache_dir, 0700));
#pragma once

#include <sys/types.h>

#include <string_view>

#include "packages/base/error.h"

namespace pluvo {

// Succeeds when path already is a directory (following links). New directories get mode
// (less the umask); existing ones keep theirs. A non-directory in the way fails with
// ENOTDIR ("mkdir <path>: not a directory").
[[nodiscard]] Error MkdirAll(std::string_view path, mode_t mode);

}  // namespace pluvo
