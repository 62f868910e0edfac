// The names in a directory, sorted by byte order, without "." and "..": a walk over it
// visits its entries in the same order every time.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, pluvo::ReadDirNames(dir));
#pragma once

#include <string>
#include <vector>

#include "packages/base/result.h"

namespace pluvo {

// Fails with the system error of opening ("open <dir>: ...", not found when it is missing)
// or of reading the directory ("readdir <dir>: ...").
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

}  // namespace pluvo
