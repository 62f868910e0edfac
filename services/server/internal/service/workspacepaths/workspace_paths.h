// WorkspacePaths: the canonical workspace root and the path of every storage location
// below it. The methods only join segments onto the root: they never touch the file
// system and never fail, except OwnedPath, which resolves links to check that a path
// really lies inside the workspace.
//
//   PLUVO_ASSIGN_OR_RETURN(WorkspacePaths paths, ResolveWorkspacePaths(configured_dir));
//   OpenDatabase(paths.DatabasePath());             // <root>/.quorvel-pluvo/db/app.db
//   PLUVO_ASSIGN_OR_RETURN(std::string p, paths.OwnedPath(paths.TempDir()));
//
// Real project directories come from the project registry, never from these methods:
// ProjectDir, MetadataDir, DocumentsDir and AgentHistoryPath serve only the global scope
// and give the empty text for any real project id.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/workspacepaths/desktop_storage.h"

namespace pluvo::service::workspacepaths {

// The hidden metadata directory, at the root and inside each project directory.
inline constexpr std::string_view kMetadataDirName = ".quorvel-pluvo";
// The workspace manifest, directly below the root.
inline constexpr std::string_view kWorkspaceManifestName = "media.workspace.json";

struct WorkspacePaths {
  // Absolute, cleaned, symbolic links resolved.
  std::string root;

  // Hidden metadata, configuration and databases.
  std::string GlobalMetadataDir() const;  // <root>/.quorvel-pluvo
  std::string ConfigDir() const;
  std::string DatabaseDir() const;
  std::string DatabasePath() const;          // the workspace database
  std::string SettingsDatabasePath() const;  // the settings database
  std::string PackFilesDir() const;
  std::string DiagnosticsDir() const;
  std::string MediaPosterCacheDir() const;
  std::string ImageThumbnailCacheDir() const;
  // Episode previews rendered while the user's own cache directory cannot be made.
  std::string EpisodePreviewCacheDir() const;
  std::string TempDir() const;
  // Scratch of the library's metadata queue: <root>/.quorvel-pluvo/temp/metadata-covers.
  std::string CoverScratchDir() const;

  // The workspace asset library and the default parent of project directories.
  std::string LibraryAssetsDir() const;
  // <root>/projects/<clean id>, or <root>/projects for an id that cleans to nothing.
  std::string AgentDir(std::string_view project_id) const;

  // Desktop shell data.
  std::string SessionDataDir() const;
  std::string BrowserRoot() const;
  std::string BrowserProfileDir() const;
  std::string RendererProfileDir() const;

  // The global agent.
  std::string GlobalAgentWorkDir() const;
  std::string GlobalAgentSessionDir(std::string_view session_id) const;
  std::string GlobalAgentSessionWorkDir(std::string_view session_id) const;

  // Global scope only: the root, <root>/.quorvel-pluvo, <root>/work and
  // <root>/agent-history.jsonl for an id that cleans to nothing; "" for a real project id.
  std::string ProjectDir(std::string_view project_id) const;
  std::string MetadataDir(std::string_view project_id) const;
  std::string DocumentsDir(std::string_view project_id) const;
  std::string AgentHistoryPath(std::string_view project_id) const;

  // The directory of a project record: its stored directory (trimmed, resolved like a
  // configured workspace directory) when it has one; else the root for the global scope
  // and "" for a real project.
  std::string ProjectDirFor(std::string_view stored_project_dir, std::string_view project_id) const;

  // Studio tool and generation run folders.
  std::string StudioSessionDir(std::string_view project_id) const;
  // <toolbox>/<tool dir>/<YYYY-MM>/<clean project id or "run">.
  std::string StudioRunDir(std::string_view tool, std::string_view project_id,
                           std::string_view time_text) const;
  // <toolbox>/<kind dir>/<YYYY-MM>/<clean project id or "conversation">.
  std::string StudioGenerationSessionDir(std::string_view kind, std::string_view project_id,
                                         std::string_view time_text) const;

  // The canonical form of path when it lies strictly inside the root (links resolved on
  // both sides); "storage path must belong to the selected workspace: <path>" otherwise.
  [[nodiscard]] Result<std::string> OwnedPath(std::string_view path) const;

  // 64 lowercase hex digits that identify the root to the desktop shell.
  std::string StorageScope() const;
  workspacepaths::DesktopStorage DesktopStorage() const;
};

}  // namespace pluvo::service::workspacepaths
