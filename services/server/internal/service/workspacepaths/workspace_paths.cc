/*
 * Derives storage paths by joining names onto root, the only state these methods share. Some
 * locations call the method of their parent directory and follow a change there; others spell out
 * the whole chain from root and must be changed one by one. Project ids pass through
 * CleanProjectID and session ids through AssetPathSegment before they become a path element.
 * OwnedPath is the check that ResolveWorkspacePaths runs over the locations before it hands out
 * the object.
 */
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/service/workspacepaths/path_names.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::workspacepaths {

namespace {

// Part of the text hashed by StorageScope; changing it gives every existing root a different
// scope.
constexpr std::string_view kStorageScopeDomain = "quorvel-workspace-storage-v1";

// Judged after cleaning, so "..", "/" and blanks count as global just as "" does.
bool GlobalScope(std::string_view project_id) { return domain::CleanProjectID(project_id).empty(); }

// The relative path from root to path climbs out of root, or names root itself.
bool OutsideOrRoot(const Result<std::string>& rel) {
  // A failed Rel counts as outside. The "." case needs its own test because the root does not
  // climb out of itself, yet must be refused as a storage location.
  return !rel.ok() || *rel == "." || !filepath::IsLocal(*rel);
}

// Shared by the tool and generation folders. The project id comes last, below the month:
// "comfy-ui", "demo" and a time in December 2024 give toolbox/comfy-ui/2024-12/demo. If the time
// cannot be parsed, RunMonth uses the current local month, so the result then depends on the
// clock.
std::string StudioDir(const WorkspacePaths& paths, const std::string& dir_name,
                      std::string_view project_id, std::string_view time_text,
                      std::string_view empty_id_name) {
  std::string id = domain::CleanProjectID(project_id);
  // Without this name, runs that have no project would land directly in the month directory, among
  // the project folders.
  if (id.empty()) id = std::string(empty_id_name);
  // The empty id asks StudioSessionDir for the toolbox directory itself.
  return filepath::Join(paths.StudioSessionDir(""), dir_name, RunMonth(time_text), id);
}

}  // namespace

std::string WorkspacePaths::GlobalMetadataDir() const {
  return filepath::Join(root, kMetadataDirName);
}

std::string WorkspacePaths::ConfigDir() const {
  return filepath::Join(root, kMetadataDirName, "config");
}

std::string WorkspacePaths::DatabaseDir() const {
  return filepath::Join(root, kMetadataDirName, "db");
}

std::string WorkspacePaths::DatabasePath() const { return filepath::Join(DatabaseDir(), "app.db"); }

std::string WorkspacePaths::SettingsDatabasePath() const {
  return filepath::Join(DatabaseDir(), "settings.db");
}

std::string WorkspacePaths::PackFilesDir() const { return filepath::Join(DatabaseDir(), "packs"); }

std::string WorkspacePaths::DiagnosticsDir() const {
  return filepath::Join(root, kMetadataDirName, "logs", "diagnostics");
}

std::string WorkspacePaths::MediaPosterCacheDir() const {
  return filepath::Join(root, kMetadataDirName, "cache", "media-posters");
}

std::string WorkspacePaths::ImageThumbnailCacheDir() const {
  return filepath::Join(root, kMetadataDirName, "cache", "image-thumbnails");
}

std::string WorkspacePaths::EpisodePreviewCacheDir() const {
  return filepath::Join(root, kMetadataDirName, "cache", "episode-previews");
}

std::string WorkspacePaths::TempDir() const {
  return filepath::Join(root, kMetadataDirName, "temp");
}

std::string WorkspacePaths::CoverScratchDir() const {
  return filepath::Join(TempDir(), "metadata-covers");
}

std::string WorkspacePaths::LibraryAssetsDir() const { return filepath::Join(root, "library"); }

// Cleaning comes before joining, so "../.." becomes empty and gives projects instead of climbing
// out of the root, and " My Show " gives projects/My-Show.
std::string WorkspacePaths::AgentDir(std::string_view project_id) const {
  std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return filepath::Join(root, "projects");
  return filepath::Join(root, "projects", id);
}

std::string WorkspacePaths::SessionDataDir() const {
  return filepath::Join(root, kMetadataDirName, "desktop");
}

std::string WorkspacePaths::BrowserRoot() const {
  return filepath::Join(SessionDataDir(), "browser");
}

std::string WorkspacePaths::BrowserProfileDir() const {
  return filepath::Join(BrowserRoot(), "profile");
}

std::string WorkspacePaths::RendererProfileDir() const {
  return filepath::Join(SessionDataDir(), "renderer-profile");
}

std::string WorkspacePaths::GlobalAgentWorkDir() const {
  return filepath::Join(root, kMetadataDirName, "global-agent", "work");
}

// The id becomes a single element: "s/1" gives "s-1", and ".." cleans to nothing and gives
// "session".
std::string WorkspacePaths::GlobalAgentSessionDir(std::string_view session_id) const {
  return filepath::Join(root, kMetadataDirName, "agent-sessions", "_global",
                        AssetPathSegment(session_id, "session"));
}

std::string WorkspacePaths::GlobalAgentSessionWorkDir(std::string_view session_id) const {
  return filepath::Join(GlobalAgentSessionDir(session_id), "work");
}

// Empty text is the answer for a real project, not an error, so callers must test for it before
// joining anything onto the result.
std::string WorkspacePaths::ProjectDir(std::string_view project_id) const {
  return GlobalScope(project_id) ? root : std::string();
}

std::string WorkspacePaths::MetadataDir(std::string_view project_id) const {
  return GlobalScope(project_id) ? GlobalMetadataDir() : std::string();
}

std::string WorkspacePaths::DocumentsDir(std::string_view project_id) const {
  return GlobalScope(project_id) ? filepath::Join(root, "work") : std::string();
}

std::string WorkspacePaths::AgentHistoryPath(std::string_view project_id) const {
  return GlobalScope(project_id) ? filepath::Join(root, "agent-history.jsonl") : std::string();
}

std::string WorkspacePaths::ProjectDirFor(std::string_view stored_project_dir,
                                          std::string_view project_id) const {
  std::string_view dir = strings::TrimSpace(stored_project_dir);
  // A stored directory wins whatever the id is. The blank test must come first, because
  // ResolveWorkspaceDir would turn blank text into the default workspace.
  if (!dir.empty()) return ResolveWorkspaceDir(dir);
  return ProjectDir(project_id);
}

std::string WorkspacePaths::StudioSessionDir(std::string_view project_id) const {
  std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return filepath::Join(root, kMetadataDirName, "toolbox");
  return filepath::Join(root, kMetadataDirName, "toolbox", id);
}

std::string WorkspacePaths::StudioRunDir(std::string_view tool, std::string_view project_id,
                                         std::string_view time_text) const {
  return StudioDir(*this, StudioToolDirName(tool), project_id, time_text, "run");
}

std::string WorkspacePaths::StudioGenerationSessionDir(std::string_view kind,
                                                       std::string_view project_id,
                                                       std::string_view time_text) const {
  return StudioDir(*this, StudioGenerationDirName(kind), project_id, time_text, "conversation");
}

Result<std::string> WorkspacePaths::OwnedPath(std::string_view path) const {
  // The root is canonicalised on each call because a WorkspacePaths can also be built directly
  // from any text. Comparing a resolved path with an unresolved root would refuse valid paths
  // whenever the root runs through a link.
  PLUVO_ASSIGN_OR_RETURN(std::string canonical_root, platform::fsutil::CanonicalPath(root));
  PLUVO_ASSIGN_OR_RETURN(std::string canonical, platform::fsutil::CanonicalPath(path));
  // Compares by path elements and not by text prefix, so /srv/ws2 is not taken to be inside
  // /srv/ws. The path need not exist yet, which lets a location be checked before it is created.
  if (OutsideOrRoot(filepath::Rel(canonical_root, canonical))) {
    return Errorf("storage path must belong to the selected workspace: %s", path);
  }
  return canonical;
}

std::string WorkspacePaths::StorageScope() const {
  std::string material(kStorageScopeDomain);
  // Marks where the fixed prefix ends, since a path cannot contain a zero byte. It must be
  // appended as a char: the string literal "\0" would add nothing.
  material += '\0';
  // Gives "/srv/ws" and "/srv/ws/" the same scope. Links are not resolved here, so the scope
  // relies on root being canonical already.
  material += filepath::Clean(root);
  return crypto::Sha256Hex(material);
}

// Inside the struct the plain name DesktopStorage means this method, so the type has to be written
// with its namespace.
workspacepaths::DesktopStorage WorkspacePaths::DesktopStorage() const {
  workspacepaths::DesktopStorage storage;
  storage.workspace_root = root;
  storage.scope = StorageScope();
  storage.session_data = SessionDataDir();
  storage.renderer_profile = RendererProfileDir();
  storage.browser_root = BrowserRoot();
  storage.browser_profile = BrowserProfileDir();
  return storage;
}

}  // namespace pluvo::service::workspacepaths
