// The one spelling of a path that may not exist yet: absolute, clean, with every symbolic
// link of its existing part resolved. Two spellings of one location compare equal after
// it (for example a workspace reached through a linked home directory).
//
//   PLUVO_ASSIGN_OR_RETURN(std::string root, fsutil::CanonicalPath(configured_workspace));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::platform::fsutil {

// The deepest existing ancestor of path is resolved and the missing elements are appended
// to it. Fails when no ancestor exists, when resolving fails, or with "path parent is not
// a directory: <deepest existing path>" when the missing part would lie below a file.
[[nodiscard]] Result<std::string> CanonicalPath(std::string_view path);

}  // namespace pluvo::platform::fsutil
