// Opening a file the user picked for a local import, without races: the file must lie in
// one of the directories the user authorised below a base directory, be reached without
// symbolic links, and still be the file that was examined when it is opened.
//
//   PLUVO_ASSIGN_OR_RETURN(UniqueFd file,
//                          catalogfiles::OpenImportSource(home, {"Pictures"},
//                          "/home/u/Pictures/a.png"));
//   if (Is(err, catalogfiles::ErrImportSourceNotAuthorized)) { ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::catalogfiles {

// Every refusal of OpenImportSource; tested by identity.
inline const Error ErrImportSourceNotAuthorized =
    Sentinel("import source must be a regular file in an authorized directory", ErrorKind::kDenied);

// base_dir and path are absolute; allowed_dirs are relative to base_dir, and the first one
// that strictly contains path (never "." itself) authorises it. The returned descriptor is
// open for reading. System errors of the walk (a missing component, say) pass through.
[[nodiscard]] Result<UniqueFd> OpenImportSource(std::string_view base_dir,
                                                const std::vector<std::string>& allowed_dirs,
                                                std::string_view path);

}  // namespace pluvo::service::catalogfiles
