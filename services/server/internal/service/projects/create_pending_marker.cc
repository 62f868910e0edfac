/*
 * Keeps small marker files in a project's metadata directory and answers whether they are there.
 * Each function opens the project directory as a confined root and reaches the marker by a
 * relative name below it. The write returns success only after the directories on the way to the
 * marker are synced, so the guarded work may begin once it has returned. An absent directory or
 * marker is an ordinary answer for lookup and removal, while the write fails without a project
 * directory.
 */
#include "services/server/internal/service/projects/create_pending_marker.h"

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/reopen.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {
namespace {

constexpr mode_t kMetadataDirMode = 0700;
constexpr mode_t kMarkerMode = 0600;

std::string MarkerName(std::string_view marker = kProjectCreatePendingMarker) {
  return filepath::Join(workspacepaths::kMetadataDirName, marker);
}

// Only a not-exist error becomes false. Other failures go back to the caller, so "could not look"
// is never taken for "no marker".
Result<bool> MarkerExists(std::string_view project_dir, std::string_view marker) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(project_dir);
  if (!root.ok()) {
    if (IsNotExist(root.error())) return false;
    return root.error();
  }
  Result<struct stat> st = root->Stat(MarkerName(marker));
  if (st.ok()) return true;
  if (IsNotExist(st.error())) return false;
  return st.error();
}

}  // namespace

Error WriteProjectCreatePendingMarker(std::string_view project_dir, std::string_view content) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(project_dir));
  // The marker is written inside this directory, so it has to be there first.
  PLUVO_TRY(root.MkdirAll(workspacepaths::kMetadataDirName, kMetadataDirMode));
  PLUVO_TRY(root.WriteFile(MarkerName(), content, kMarkerMode));
  // The marker must outlive a crash before anything it guards is written: its own entry,
  // the metadata directory's and the project directory's.
  const std::string dir(project_dir);
  PLUVO_TRY(platform::fsutil::SyncDir(filepath::Join(dir, workspacepaths::kMetadataDirName)));
  PLUVO_TRY(platform::fsutil::SyncDir(dir));
  return platform::fsutil::SyncParentDir(dir);
}

Error RemoveProjectCreatePendingMarker(std::string_view project_dir) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(project_dir);
  if (!root.ok()) return IsNotExist(root.error()) ? Error() : root.error();
  Error err = root->Remove(MarkerName());
  if (err && !IsNotExist(err)) return err;
  return Error();
}

Result<bool> ProjectCreatePendingMarkerExists(std::string_view project_dir) {
  return MarkerExists(project_dir, kProjectCreatePendingMarker);
}

Result<bool> ProjectImportPendingMarkerExists(std::string_view project_dir) {
  return MarkerExists(project_dir, kImportPendingMarker);
}

}  // namespace pluvo::service::projects
