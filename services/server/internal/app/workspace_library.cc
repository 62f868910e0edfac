/*
 * Gathers the workspace root, database, repository and media paths from the assembly into the
 * options of assets::NewLibrary and moves the media facade in; without databases the library gets
 * a null database pointer.
 */
#include "services/server/internal/app/workspace_library.h"

#include <utility>

#include "services/server/internal/app/assets/module.h"

namespace pluvo::app {

std::shared_ptr<service::assetcatalog::Library> NewWorkspaceLibrary(
    const ApplicationAssembly& assembly, std::shared_ptr<const service::media::MediaAssets> media) {
  return assets::NewLibrary({
      .root = assembly.workspace_paths.root,
      .media_dir = assembly.media_dir,
      .db = assembly.databases ? assembly.databases->workspace_db : nullptr,
      .workspace = assembly.workspace_repos.workspace,
      .media = std::move(media),
      .cover_scratch_dir = assembly.workspace_paths.CoverScratchDir(),
  });
}

}  // namespace pluvo::app
