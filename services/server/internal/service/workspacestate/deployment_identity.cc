/*
 * Reads the workspace manifest, offers its id to the hosted records, and rewrites the file only
 * when they answer with a different id.
 */
#include "services/server/internal/service/workspacestate/deployment_identity.h"

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/platform/fsutil/json_file.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::workspacestate {
namespace {

// The manifest is a few lines; anything near this size is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;

}  // namespace

Result<std::string> AdoptDeploymentWorkspaceID(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::HostedRecordRepository& records) {
  const std::string root(workspace_dir);
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dir, ConfinedRoot::Open(root));
  Result<std::string> data =
      dir.ReadFile(workspacepaths::kWorkspaceManifestName, kMaxManifestBytes);
  // A missing manifest also ends here, before the records are asked, so no id is stored on behalf
  // of a directory without one.
  if (!data.ok())
    return Errorf("reading %s: %w", workspacepaths::kWorkspaceManifestName, data.error());
  workspacepaths::WorkspaceManifestFile manifest;
  if (Error err = json::UnmarshalComplete(*data, &manifest)) {
    return Errorf("decoding %s: %w", workspacepaths::kWorkspaceManifestName, err);
  }
  // Asked before the file is touched: an error here leaves the manifest as it was. With "a" in the
  // file and "b" returned, the file is rewritten to carry "b"; with "a" returned, nothing is
  // written.
  PLUVO_ASSIGN_OR_RETURN(std::string id, records.EnsureWorkspaceID(ctx, manifest.workspace_id));
  if (id == manifest.workspace_id) return id;
  manifest.workspace_id = id;
  // The whole decoded struct goes back, with only the id changed. If this fails, a later call that
  // still reads the old id tries the write again.
  if (Error err = platform::fsutil::WriteJSONFile(
          filepath::Join(root, workspacepaths::kWorkspaceManifestName), manifest)) {
    return Errorf("writing %s: %w", workspacepaths::kWorkspaceManifestName, err);
  }
  return id;
}

}  // namespace pluvo::service::workspacestate
