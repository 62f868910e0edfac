/*
 * Turns configured text into an absolute directory, and that into a WorkspacePaths that has passed
 * its checks. ResolveWorkspaceDir uses only the text, the environment and the current directory.
 * ResolveWorkspacePaths then canonicalises the result, reads the manifest and tests the storage
 * locations, in that order, and the first failure ends it.
 */
#include "services/server/internal/service/workspacepaths/resolve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"

namespace pluvo::service::workspacepaths {

namespace {

// A manifest is a few lines; anything near this size is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;

// The part of media.workspace.json that is read back; other keys are not looked at.
struct ManifestVersion {
  // Stays 0 when the key is absent, so a manifest without a version fails the comparison in
  // CheckManifest.
  int64_t schema_version = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &ManifestVersion::schema_version));
};

// Blank counts as unset, so a HOME of spaces never becomes part of a path. The value itself is
// returned untrimmed.
std::optional<std::string> NonEmpty(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (!value || strings::TrimSpace(*value).empty()) return std::nullopt;
  return value;
}

// XDG: a relative $XDG_CONFIG_HOME is invalid and ignored.
std::optional<std::string> UserConfigDir(const EnvLookup& env) {
  if (std::optional<std::string> xdg = NonEmpty(env, "XDG_CONFIG_HOME")) {
    if (filepath::IsAbs(*xdg)) return xdg;
  }
  if (std::optional<std::string> home = NonEmpty(env, "HOME")) {
    return filepath::Join(*home, ".config");
  }
  return std::nullopt;
}

std::optional<std::string> CurrentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too short, and only that is retried. Sizes double from 4096; a
    // buffer of exactly 1 MiB may still grow once, to 2 MiB, and a failure there gives up.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// An empty Error means the workspace may be used. Only "does not exist" passes, for the root or
// for the manifest; other read failures are reported, so a damaged manifest is not mistaken for a
// new workspace.
Error CheckManifest(const std::string& root) {
  Result<ConfinedRoot> dir = ConfinedRoot::Open(root);
  if (!dir.ok() && IsNotExist(dir.error())) return Error();  // a new workspace
  if (!dir.ok()) return Errorf("reading workspace manifest: %w", dir.error());
  Result<std::string> data = dir->ReadFile(kWorkspaceManifestName, kMaxManifestBytes);
  if (!data.ok() && IsNotExist(data.error())) return Error();
  if (!data.ok()) return Errorf("reading workspace manifest: %w", data.error());
  ManifestVersion manifest;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (Error err = json::UnmarshalComplete(*data, &manifest, options)) {
    return Errorf("reading workspace manifest: %w", err);
  }
  if (manifest.schema_version != kWorkspaceSchemaVersion) {
    return Errorf("unsupported workspace schema version %d; select a new workspace directory",
                  manifest.schema_version);
  }
  return Error();
}

}  // namespace

std::string DefaultUserDataDir(const EnvLookup& env) {
  if (std::optional<std::string> config = UserConfigDir(env)) {
    return filepath::Join(*config, "quorvel-pluvo");
  }
  if (std::optional<std::string> cwd = CurrentDir()) {
    return filepath::Join(*cwd, ".quorvel-pluvo");
  }
  return ".quorvel-pluvo";
}

std::string ResolveWorkspaceDir(std::string_view configured, const EnvLookup& env) {
  std::string dir(strings::TrimSpace(configured));
  if (dir.empty()) return filepath::Join(DefaultUserDataDir(env), "workspace-v2");
  // Only "~" and "~/..." are expanded; "~other/x" stays an ordinary relative name.
  if (dir == "~" || strings::HasPrefix(dir, "~/")) {
    if (std::optional<std::string> home = NonEmpty(env, "HOME")) {
      dir = dir == "~" ? *home : filepath::Join(*home, dir.substr(2));
    }
  }
  // When Abs fails, dir keeps its text and is only cleaned, since this function has no way to
  // report an error.
  if (Result<std::string> abs = filepath::Abs(dir); abs.ok()) dir = std::move(abs).value();
  return filepath::Clean(dir);
}

Result<WorkspacePaths> ResolveWorkspacePaths(std::string_view configured) {
  Result<std::string> root = platform::fsutil::CanonicalPath(ResolveWorkspaceDir(configured));
  if (!root.ok()) return Errorf("resolving workspace: %w", root.error());
  WorkspacePaths paths{std::move(root).value()};
  // Runs before the link checks, so a workspace with both problems reports its manifest.
  PLUVO_TRY(CheckManifest(paths.root));

  // Every location the server writes below the root; a link that leads one of them out of
  // the workspace refuses the whole workspace.
  const std::string checked[] = {
      filepath::Join(paths.root, ".quorvel-runtime"),
      filepath::Join(paths.root, kMetadataDirName, "runtime"),
      paths.DatabasePath(),
      paths.SettingsDatabasePath(),
      paths.PackFilesDir(),
      paths.SessionDataDir(),
      paths.BrowserRoot(),
      paths.BrowserProfileDir(),
      paths.RendererProfileDir(),
      paths.DiagnosticsDir(),
      paths.TempDir(),
      paths.ImageThumbnailCacheDir(),
      paths.MediaPosterCacheDir(),
  };
  // List order decides which location an error names: if the db directory is a link leading
  // outside, the message names app.db, the first entry below it.
  for (const std::string& location : checked) {
    // Only the verdict counts. The canonical form is dropped, so for a link that stays inside, the
    // methods of paths still return the location through the link.
    PLUVO_ASSIGN_OR_RETURN(std::string owned, paths.OwnedPath(location));
    (void)owned;
  }
  return paths;
}

}  // namespace pluvo::service::workspacepaths
