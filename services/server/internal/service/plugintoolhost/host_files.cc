/*
 * Resolves a plug-in's path to an open descriptor, trying the allowed list first and then the work
 * directory, both through a ConfinedRoot.
 */
#include "services/server/internal/service/plugintoolhost/host_files.h"

#include <algorithm>

#include "packages/base/filepath.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"

namespace pluvo::service::plugintoolhost {

Result<UniqueFd> HostFiles::OpenReadPath(std::string_view path) const {
  std::string relative(path);
  if (path.starts_with('/')) {
    const std::string cleaned = filepath::Clean(path);
    // Whole paths are compared: an entry /data/a does not allow /data/a/b.
    if (std::find(read_paths.begin(), read_paths.end(), cleaned) != read_paths.end()) {
      PLUVO_ASSIGN_OR_RETURN(ConfinedRoot parent, ConfinedRoot::Open(filepath::Dir(cleaned)));
      return parent.OpenRead(filepath::Base(cleaned));
    }
    // With work_dir /w, /w/a/b becomes a/b and goes on like a relative path, while /x becomes ../x
    // and is refused.
    Result<std::string> rel = filepath::Rel(work_dir, cleaned);
    if (!rel.ok() || !filepath::IsLocal(*rel)) return kErrOutsideResources;
    relative = std::move(rel).value();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string name, LocalPath(relative));
  return root->OpenRead(name);
}

}  // namespace pluvo::service::plugintoolhost
