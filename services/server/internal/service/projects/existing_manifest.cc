/*
 * Reads a project manifest through a confined root and returns it only if the directory is
 * complete and the content passes. The entries are checked before anything is read, so a directory
 * without `library` fails even when its manifest is good. Decoding follows, then the schema
 * version, then the id and name.
 */
#include "services/server/internal/service/projects/existing_manifest.h"

#include <sys/stat.h>

#include <string_view>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::projects {
namespace {

// The same bound the manifest reader applies.
constexpr size_t kMaxExistingManifestBytes = 4 << 20;

// The entry's type without following a link; a link is the caller's refusal.
Error CheckEntry(const ConfinedRoot& dir, std::string_view name, bool want_directory) {
  Result<struct stat> st = dir.Stat(name);
  if (!st.ok()) {
    // A link gets the same sentinel as an entry of the wrong type, while a missing entry is
    // reported with its name.
    if (Is(st.error(), kErrSymlinkInRoot)) return domain::ErrInvalidCatalogData;
    return Errorf("checking complete project %s: %w", name, st.error());
  }
  const bool ok = want_directory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
  if (!ok) return domain::ErrInvalidCatalogData;
  return Error();
}

}  // namespace

Result<ProjectManifestFile> ReadExistingManifest(const ConfinedRoot& dir) {
  PLUVO_TRY(CheckEntry(dir, kProjectManifestFileName, /*want_directory=*/false));
  PLUVO_TRY(CheckEntry(dir, "work", /*want_directory=*/true));
  PLUVO_TRY(CheckEntry(dir, "library", /*want_directory=*/true));
  PLUVO_ASSIGN_OR_RETURN(std::string data,
                         dir.ReadFile(kProjectManifestFileName, kMaxExistingManifestBytes));
  ProjectManifestFile manifest;
  json::DecodeOptions options;
  // Extra keys in the file must not stop a project from being reopened.
  options.allow_unknown_fields = true;
  PLUVO_TRY(json::UnmarshalComplete(data, &manifest, options));
  // Comes before the field checks, so a version 1 manifest with a bad id is reported as
  // unsupported, not as invalid.
  if (manifest.schema_version != kProjectManifestSchemaVersion) {
    return domain::ErrUnsupportedCatalogVersion;
  }
  if (!domain::ValidCatalogID(manifest.project_id) || strings::TrimSpace(manifest.name).empty()) {
    return domain::ErrInvalidCatalogData;
  }
  return manifest;
}

}  // namespace pluvo::service::projects
