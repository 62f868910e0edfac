// The workspace identity of a hosted deployment: one workspace id for the whole database,
// kept in it, rather than the id each instance's directory was given at its first start.
// The first instance to start stores the id of its own workspace manifest, so that what
// the deployment already filed under that id (the library's workspace scope) stays
// found; every instance then carries the stored id in its own media.workspace.json, which
// is what the library reads.
//
//   PLUVO_TRY(workspacestate::AdoptDeploymentWorkspaceID(ctx, paths.root, hosted_records));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/hosted_record_repository.h"

namespace pluvo::service::workspacestate {

// The deployment's workspace id, written into the workspace manifest of workspace_dir
// when that names another (the manifest must exist: EnsureWorkspaceFiles makes it).
[[nodiscard]] Result<std::string> AdoptDeploymentWorkspaceID(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::HostedRecordRepository& records);

}  // namespace pluvo::service::workspacestate
