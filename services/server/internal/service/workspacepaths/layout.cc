/*
 * Prepares a workspace on disk in two steps that can also be called separately: first the
 * directory tree, then the library layout and the manifest. Each step resolves the configured path
 * itself, so the two share nothing but the disk. The first error ends the work, and what was
 * created before it stays.
 */
#include "services/server/internal/service/workspacepaths/layout.h"

#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/time_text.h"
#include "services/server/internal/platform/fsutil/json_file.h"
#include "services/server/internal/service/assetlayout/library_layout.h"
#include "services/server/internal/service/workspacepaths/path_names.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::workspacepaths {

namespace {

constexpr mode_t kWorkspaceDirMode = 0755;

// The directories a workspace starts with, parents first.
std::vector<std::string> LayoutDirectories(const WorkspacePaths& paths) {
  std::string meta = paths.GlobalMetadataDir();
  return {
      paths.root,
      paths.DatabaseDir(),
      filepath::Join(meta, "logs"),
      filepath::Join(meta, "cache"),
      paths.MediaPosterCacheDir(),
      paths.TempDir(),
      filepath::Join(meta, "locks"),
      filepath::Join(meta, "trash"),
      paths.LibraryAssetsDir(),
      paths.AgentDir(""),
      paths.StudioSessionDir(""),
  };
}

}  // namespace

Error EnsureWorkspaceLayout(std::string_view configured) {
  // A failure in the tree returns here, so no library record or manifest is attempted.
  PLUVO_TRY(EnsureWorkspaceDirectories(configured));
  return EnsureWorkspaceFiles(configured);
}

Error EnsureWorkspaceDirectories(std::string_view configured) {
  // Resolving comes before the first directory is made, so a refused workspace gains nothing on
  // disk.
  PLUVO_ASSIGN_OR_RETURN(WorkspacePaths paths, ResolveWorkspacePaths(configured));
  for (const std::string& dir : LayoutDirectories(paths)) {
    if (Error err = MkdirAll(dir, kWorkspaceDirMode)) {
      return Errorf("creating workspace directory %s: %w", dir, err);
    }
  }
  return Error();
}

Error EnsureWorkspaceFiles(std::string_view configured) {
  PLUVO_ASSIGN_OR_RETURN(WorkspacePaths paths, ResolveWorkspacePaths(configured));
  // The library goes first because its layout can conflict, and a workspace refused for that must
  // not receive a manifest.
  Result<assetlayout::LibraryLayout> library = assetlayout::EnsureLibraryLayout(
      paths.LibraryAssetsDir(), paths.GlobalMetadataDir(), assetlayout::kScopeWorkspace);
  if (!library.ok()) return library.error();

  WorkspaceManifestFile manifest;
  manifest.schema_version = kWorkspaceSchemaVersion;
  manifest.workspace_id = FallbackWorkspaceID(paths.root);
  manifest.name = filepath::Base(paths.root);
  // This time is stored only by the run that creates the manifest; later runs build the record,
  // but the existing file wins.
  manifest.created_at = FormatRFC3339Nano(Time::Now());
  return platform::fsutil::WriteJSONFileIfMissing(
      filepath::Join(paths.root, kWorkspaceManifestName), manifest);
}

}  // namespace pluvo::service::workspacepaths
