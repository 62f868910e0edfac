// EnsureWorkspaceLayout: makes a configured directory a usable workspace before the
// databases are opened: resolves and checks it, creates the directory tree (mode 0755),
// lays out the workspace asset library and writes media.workspace.json when it is missing.
// Nothing that exists is repaired or rewritten.
//
//   PLUVO_TRY(EnsureWorkspaceLayout(config.workspace_dir));
//   PLUVO_ASSIGN_OR_RETURN(WorkspacePaths paths, ResolveWorkspacePaths(config.workspace_dir));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::service::workspacepaths {

// media.workspace.json. Only schemaVersion is ever read back.
struct WorkspaceManifestFile {
  int64_t schema_version = 0;
  std::string workspace_id;
  std::string name;
  std::string created_at;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &WorkspaceManifestFile::schema_version),
                      json::Field("workspaceId", &WorkspaceManifestFile::workspace_id),
                      json::Field("name", &WorkspaceManifestFile::name),
                      json::Field("createdAt", &WorkspaceManifestFile::created_at));
};

[[nodiscard]] Error EnsureWorkspaceLayout(std::string_view configured);
// Its two halves: the directory tree, which the databases need, and then the library layout
// and the manifest in it, which a first start writes with syncs of their own and so may run
// beside opening the databases.
[[nodiscard]] Error EnsureWorkspaceDirectories(std::string_view configured);
[[nodiscard]] Error EnsureWorkspaceFiles(std::string_view configured);

}  // namespace pluvo::service::workspacepaths
