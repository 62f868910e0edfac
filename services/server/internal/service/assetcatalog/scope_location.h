// Where a catalog scope's content lies: the workspace library below the workspace root
// (its scope id from media.workspace.json), or an older project's own directory. The
// library asks only for the workspace form.
//
//   ScopeLocator locate = assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup);
//   PLUVO_ASSIGN_OR_RETURN(LocatedScope where, locate(ctx, ""));
//   // where.root == root, where.scope == {"workspace", <workspaceId>}
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::service::assetcatalog {

struct LocatedScope {
  std::string root;  // the content root directory
  domain::CatalogScope scope;
};

// (context, project id) -> the content root and scope; "" asks for the workspace library.
using ScopeLocator =
    std::function<Result<LocatedScope>(const Context& ctx, std::string_view project_id)>;

// project id -> its registry row; the registry's not-found error for an unknown id.
using ProjectLookup = std::function<Result<repository::projects::WorkspaceProjectModel>(
    const Context& ctx, std::string_view project_id)>;

// The locator of one workspace. Without a project id the configured media directory must
// be the workspace's "library" directory (else a catalog conflict: an external media
// directory must be moved first) and media.workspace.json of schema version 2 names the
// workspace scope. With one, an older project's directory and its project scope; a
// trashed project is a catalog conflict and a database project has no file catalog.
[[nodiscard]] ScopeLocator WorkspaceScopeLocation(std::string workspace_root, std::string media_dir,
                                                  ProjectLookup project);

}  // namespace pluvo::service::assetcatalog
