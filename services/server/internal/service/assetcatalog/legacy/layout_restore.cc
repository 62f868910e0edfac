/*
 * Restores a workspace layout backup into an empty directory. The manifest is read into one list
 * of entries, the whole list is verified against the backup, and only then is the output opened
 * and filled. Each file is hashed twice, once in the verification and again while it is copied, so
 * a backup that changes between the two passes is noticed. The steps rely on this order:
 * extraction uses entry paths without checking their form again.
 */
#include "services/server/internal/service/assetcatalog/legacy/layout_restore.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/catalogfiles/catalog_file.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

// A manifest lists every file of a workspace layout; far below this even for large ones.
constexpr size_t kMaxManifestBytes = 256 << 20;
constexpr int kLayoutManifestVersion = 1;

// One file or directory of the backup. For a directory only the path counts; its size and digest
// are not compared.
struct LayoutEntry {
  std::string path;
  bool directory = false;
  int64_t size = 0;
  std::string sha256;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &LayoutEntry::path),
                      json::Field("directory", &LayoutEntry::directory, json::kOmitEmpty),
                      json::Field("size", &LayoutEntry::size),
                      json::Field("sha256", &LayoutEntry::sha256, json::kOmitEmpty));
};

// The operation the backup was made in is not needed here and stays undeclared, so it is
// skipped like any other unknown member.
struct LayoutManifest {
  int version = 0;
  domain::CatalogScope scope;
  std::vector<LayoutEntry> entries;
  LayoutEntry database;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &LayoutManifest::version),
                      json::Field("scope", &LayoutManifest::scope),
                      json::Field("entries", &LayoutManifest::entries),
                      json::Field("database", &LayoutManifest::database));
};

// Accepts only relative paths with plain elements, since each entry path is also used as the
// output path. "a/b" passes; "/a", "a//b" and "a/" fail on an empty element, and "a/../b" fails on
// "..".
bool ValidEntryPath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The database lies at the top of the backup and other entries below "files/"; the prefix is
// dropped on restore, so "files/a/b" in the backup becomes "a/b" in the output.
std::string SourceOf(const LayoutEntry& entry) {
  if (entry.path == kLayoutDatabasePath) return entry.path;
  return "files/" + entry.path;
}

Result<std::vector<LayoutEntry>> ReadRestoreList(const ConfinedRoot& backup) {
  PLUVO_TRY(catalogfiles::CheckPath(backup, kLayoutManifestName, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(std::string data, backup.ReadFile(kLayoutManifestName, kMaxManifestBytes));
  LayoutManifest manifest;
  PLUVO_TRY(json::UnmarshalComplete(data, &manifest, {.allow_unknown_fields = true}));
  // Validate returns an error, which counts as true here when the scope is bad.
  if (manifest.version != kLayoutManifestVersion || manifest.scope.Validate() ||
      manifest.database.path != kLayoutDatabasePath) {
    return domain::ErrInvalidCatalogData;
  }
  std::vector<LayoutEntry> list = std::move(manifest.entries);
  // The database joins the list as its last entry, so it gets the same checks as the rest and is
  // restored after them. An entry that already uses its path is then caught as a duplicate.
  list.push_back(std::move(manifest.database));
  return list;
}

Error VerifyBackup(const Context& ctx, const ConfinedRoot& backup,
                   const std::vector<LayoutEntry>& list) {
  // Paths first, so a bad or repeated one is reported as such even when an earlier file
  // of the same list would fail its digest.
  std::set<std::string_view> seen;
  // The set holds views into the entries' own strings, so the list must stay unchanged while it is
  // in use.
  for (const LayoutEntry& entry : list) {
    if (!ValidEntryPath(entry.path) || !seen.insert(entry.path).second || entry.size < 0) {
      return domain::ErrInvalidCatalogData;
    }
  }
  for (const LayoutEntry& entry : list) {
    const std::string source = SourceOf(entry);
    PLUVO_TRY(catalogfiles::CheckPath(backup, source, /*allow_missing=*/false));
    // A directory has no digest to compare; passing CheckPath is enough.
    if (entry.directory) continue;
    PLUVO_ASSIGN_OR_RETURN(catalogfiles::FileDigest digest,
                           catalogfiles::Hash(ctx, backup, source));
    if (digest.sha256 != entry.sha256 || digest.size != entry.size) {
      return Errorf("%w: backup checksum mismatch for %s", domain::ErrCatalogConflict, entry.path);
    }
  }
  return Error();
}

Error ExtractBackup(const Context& ctx, const ConfinedRoot& backup, const ConfinedRoot& output,
                    const std::vector<LayoutEntry>& list) {
  for (const LayoutEntry& entry : list) {
    if (entry.directory) {
      // MkdirAll suits either order of entries: the directory may already exist because a file
      // below it was copied first.
      PLUVO_TRY(output.MkdirAll(entry.path, 0700));
      continue;
    }
    PLUVO_ASSIGN_OR_RETURN(CopiedFile copied,
                           CopyLayoutFile(ctx, backup, SourceOf(entry), output, entry.path));
    // Compares what was actually written, as the earlier verification read the backup in a
    // separate pass. A mismatch stops the restore and leaves the files extracted so far in the
    // output.
    if (copied.sha256 != entry.sha256 || copied.size != entry.size) {
      return domain::ErrCatalogConflict;
    }
  }
  return Error();
}

}  // namespace

Error RestoreLayoutBackup(const Context& ctx, std::string_view backup_dir,
                          std::string_view output_dir) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot backup, catalogfiles::OpenCatalogRoot(backup_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<LayoutEntry> list, ReadRestoreList(backup));
  // Runs before the output is opened, so a damaged backup is refused without a single write to the
  // destination.
  PLUVO_TRY(VerifyBackup(ctx, backup, list));

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot output, catalogfiles::OpenCatalogRoot(output_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> existing, output.ReadDir("."));
  // Existing content is never merged or replaced. This also means that after a restore that failed
  // partway, the output must be emptied before another attempt.
  if (!existing.empty()) {
    return Errorf("%w: restore destination is not empty", domain::ErrCatalogConflict);
  }
  return ExtractBackup(ctx, backup, output, list);
}

}  // namespace pluvo::service::assetcatalog::legacy
