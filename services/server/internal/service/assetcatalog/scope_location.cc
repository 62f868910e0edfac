/*
 * Finds the content root and the catalog scope for a request. The returned locator chooses by
 * project id: an empty one leads to the workspace, whose id is read from its manifest on each
 * call, any other to the project's registry row through the lookup. The locator keeps its own
 * copies of the paths and caches no result.
 */
#include "services/server/internal/service/assetcatalog/scope_location.h"

#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::assetcatalog {
namespace {

// The manifest is a few lines; anything near this size is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr int64_t kWorkspaceManifestVersion = 2;

Result<LocatedScope> LocateWorkspace(const std::string& root, const std::string& media_dir) {
  // Compares cleaned text, so a trailing slash does no harm, and comes before the manifest is
  // opened.
  if (filepath::Clean(media_dir) != filepath::Join(root, "library")) {
    return Errorf("%w: external media directory requires relocation before catalog activation",
                  domain::ErrCatalogConflict);
  }
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dir, ConfinedRoot::Open(root));
  PLUVO_ASSIGN_OR_RETURN(std::string data,
                         dir.ReadFile(workspacepaths::kWorkspaceManifestName, kMaxManifestBytes));
  workspacepaths::WorkspaceManifestFile manifest;
  PLUVO_TRY(json::UnmarshalComplete(data, &manifest));
  // Any other version is refused, newer ones included, before the id is used.
  if (manifest.schema_version != kWorkspaceManifestVersion) {
    return domain::ErrUnsupportedCatalogVersion;
  }
  return LocatedScope{root, {std::string(domain::kCatalogScopeWorkspace), manifest.workspace_id}};
}

Result<LocatedScope> LocateProject(const Context& ctx, const ProjectLookup& project,
                                   std::string_view project_id) {
  Result<repository::projects::WorkspaceProjectModel> row = project(ctx, project_id);
  if (!row.ok()) {
    // Only not-found is translated; other lookup errors pass unchanged.
    if (repository::IsRecordNotFound(row.error())) return domain::ErrCatalogRecordNotFound;
    return row.error();
  }
  // Tested first, so a trashed project reports a conflict whether or not it is read-only.
  if (row->status == "trashed") return domain::ErrCatalogConflict;
  if (!row->ReadOnly()) return domain::ErrProjectWritesPending;
  return LocatedScope{row->project_dir,
                      {std::string(domain::kCatalogScopeProject), std::string(project_id)}};
}

}  // namespace

ScopeLocator WorkspaceScopeLocation(std::string workspace_root, std::string media_dir,
                                    ProjectLookup project) {
  // Captured by value, since the locator outlives this call.
  return [root = filepath::Clean(workspace_root), media_dir = std::move(media_dir),
          project = std::move(project)](const Context& ctx,
                                        std::string_view project_id) -> Result<LocatedScope> {
    if (ctx.Done()) return ctx.Err();
    if (project_id.empty()) return LocateWorkspace(root, media_dir);
    return LocateProject(ctx, project, project_id);
  };
}

}  // namespace pluvo::service::assetcatalog
