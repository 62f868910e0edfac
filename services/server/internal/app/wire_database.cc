// Module database: the workspace and its storage locations, laid out before anything
// opens a file in them.
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/service/workspace/layout.h"
#include "services/server/internal/service/workspace/resolve.h"

namespace pluvo::app {

Error ApplicationAssembly::WireDatabase(const Context&, const kernel::ModuleContext&) {
  PLUVO_ASSIGN_OR_RETURN(workspace_paths,
                         service::workspace::ResolveWorkspacePaths(config.workspace_dir));
  config.workspace_dir = workspace_paths.root;

  std::string settings_path = strings::TrimSpaceCopy(config.settings_db_path);
  if (settings_path.empty()) settings_path = workspace_paths.SettingsDatabasePath();
  PLUVO_ASSIGN_OR_RETURN(settings_db_path, workspace_paths.OwnedPath(settings_path));

  std::string media = strings::TrimSpaceCopy(config.media_dir);
  if (media.empty()) media = filepath::Join(workspace_paths.root, "library");
  PLUVO_ASSIGN_OR_RETURN(media_dir, platform::fsutil::CanonicalPath(media));

  return service::workspace::EnsureWorkspaceLayout(config.workspace_dir);
}

}  // namespace pluvo::app
