// The files a tool host session may read: anything below its work directory (through the
// directory's confined handle, so neither ".." nor a symbolic link leads out) and the
// absolute paths the application allowed besides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::plugintoolhost {

struct HostFiles {
  const ConfinedRoot* root = nullptr;   // the work directory
  std::string work_dir;                 // its absolute, cleaned path
  std::vector<std::string> read_paths;  // absolute, cleaned

  // Opens path read-only: an allowed absolute path through a handle on its own directory,
  // another absolute path only when it lies below the work directory
  // (kErrOutsideResources otherwise), a relative one below the work directory.
  [[nodiscard]] Result<UniqueFd> OpenReadPath(std::string_view path) const;
};

}  // namespace pluvo::service::plugintoolhost
