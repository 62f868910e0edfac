#include "services/server/internal/service/workspacestate/project_dir_scan.h"

#include <sys/stat.h>

#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/projects/reopen.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::workspacestate {
namespace {

std::string MetadataName(std::string_view marker) {
  return filepath::Join(workspacepaths::kMetadataDirName, marker);
}

Result<CreateMarker> ReadCreateMarker(const ConfinedRoot& root) {
  Result<struct stat> st = root.Stat(MetadataName(projects::kProjectCreatePendingMarker));
  if (!st.ok()) {
    if (IsNotExist(st.error())) return CreateMarker::kAbsent;
    return st.error();
  }
  // Only an empty regular file is known to come from a creation without operation id.
  if (!S_ISREG(st->st_mode) || st->st_size > 0) return CreateMarker::kWithOperation;
  return CreateMarker::kWithoutOperation;
}

}  // namespace

Result<bool> ReadImportMarker(const ConfinedRoot& root) {
  Result<struct stat> st = root.Stat(MetadataName(projects::kImportPendingMarker));
  if (st.ok()) return true;
  if (IsNotExist(st.error())) return false;
  return st.error();
}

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
    } else if (entry.name == workspacepaths::kMetadataDirName) {
      scan.has_metadata_dir = true;
    }
  }
  // Without a metadata directory there is no marker to look for. The import marker matters
  // only to a creation without operation id and to a directory the registry does not know,
  // which the decisions look up themselves: nearly every directory has neither marker, and
  // looking up a missing name can cost a directory block read.
  if (scan.has_metadata_dir) {
    scan.create_marker = ReadCreateMarker(*root);
    if (scan.create_marker.ok() && *scan.create_marker == CreateMarker::kWithoutOperation) {
      scan.import_marker = ReadImportMarker(*root);
    }
  } else {
    scan.import_marker = false;
  }
  scan.root = std::move(root).value();
  return scan;
}

}  // namespace pluvo::service::workspacestate
