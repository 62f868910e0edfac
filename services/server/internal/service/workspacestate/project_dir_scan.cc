#include "services/server/internal/service/workspacestate/project_dir_scan.h"

#include <sys/stat.h>

#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/projects/reopen.h"
#include "services/server/internal/service/workspace/workspace_paths.h"

namespace pluvo::service::workspacestate {
namespace {

std::string MetadataName(std::string_view marker) {
  return filepath::Join(workspace::kMetadataDirName, marker);
}

Result<CreateMarker> ReadCreateMarker(const ConfinedRoot& root, std::string_view name) {
  Result<struct stat> st = root.Stat(name);
  if (!st.ok()) {
    if (IsNotExist(st.error())) return CreateMarker::kAbsent;
    return st.error();
  }
  // Only an empty regular file is known to come from a creation without operation id.
  if (!S_ISREG(st->st_mode) || st->st_size > 0) return CreateMarker::kWithOperation;
  return CreateMarker::kWithoutOperation;
}

Result<bool> MarkerExists(const ConfinedRoot& root, std::string_view name) {
  Result<struct stat> st = root.Stat(name);
  if (st.ok()) return true;
  if (IsNotExist(st.error())) return false;
  return st.error();
}

void ReadMarkers(const ConfinedRoot& root, ProjectDirScan* scan) {
  // Both markers are looked up through one open of the metadata directory. When it does not
  // open, the lookups by path below the project give the answers (and errors) they always
  // gave.
  Result<ConfinedRoot> metadata = root.OpenRoot(workspace::kMetadataDirName);
  if (metadata.ok()) {
    scan->create_marker = ReadCreateMarker(*metadata, projects::kProjectCreatePendingMarker);
    scan->import_marker = MarkerExists(*metadata, projects::kImportPendingMarker);
    if (scan->create_marker.ok() && scan->import_marker.ok()) return;
  }
  scan->create_marker = ReadCreateMarker(root, MetadataName(projects::kProjectCreatePendingMarker));
  scan->import_marker = MarkerExists(root, MetadataName(projects::kImportPendingMarker));
}

}  // namespace

ProjectDirScan ScanProjectDir(Result<ConfinedRoot> root, std::string name, std::string dir) {
  ProjectDirScan scan;
  scan.name = std::move(name);
  scan.dir = std::move(dir);
  if (!root.ok()) {
    scan.read_error = root.error();
    return scan;
  }
  Result<std::vector<DirEntry>> entries = root->ReadRootDir();
  if (!entries.ok()) {
    scan.read_error = entries.error();
    return scan;
  }
  scan.entries = std::move(entries).value();
  for (const DirEntry& entry : scan.entries) {
    if (entry.name == projects::kProjectManifestFileName) {
      scan.manifest = projects::ReadProjectManifestFileIn(*root);
    } else if (entry.name == workspace::kMetadataDirName) {
      scan.has_metadata_dir = true;
    }
  }
  // Without a metadata directory there is no marker to look for.
  if (scan.has_metadata_dir) ReadMarkers(*root, &scan);
  scan.root = std::move(root).value();
  return scan;
}

}  // namespace pluvo::service::workspacestate
