// The shared atomic writer: readers of path see the old content or the new, never a part,
// and a crash midway leaves the old file in place.
//
//   PLUVO_TRY(fsutil::WriteFileAtomic(dir + "/project.json", bytes, 0644));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::platform::fsutil {

// Writes a new temporary file ".quorvel-write-<random>" beside path, gives it mode, writes
// data, flushes it to stable storage, renames it over path and flushes the directory. The
// directory must exist (it is not created). On failure path is unchanged and the temporary
// file is gone; a failed flush of the directory after the rename is logged, not returned
// (the new content is in place).
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace pluvo::platform::fsutil
