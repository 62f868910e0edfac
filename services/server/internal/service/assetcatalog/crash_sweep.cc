/*
 * Clears two kinds of leftovers by listing directories, filtering by exact name and type, checking
 * age and then removing. For uploads, the shard listing yields candidate ids, the repository
 * narrows them to those no row accounts for, and only these directories are opened for removal.
 * For cover scratch, no database is asked: name, type and age decide. File access goes through
 * ConfinedRoot, and both sweeps share the name predicates and OldEnough. In doubt an entry stays,
 * and one that cannot be removed does not stop the rest.
 */
#include "services/server/internal/service/assetcatalog/crash_sweep.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::service::assetcatalog {
namespace {

constexpr size_t kAssetIDLength = 32;
constexpr size_t kCoverHexLength = 24;
constexpr size_t kMaxExtensionLength = 10;
constexpr size_t kMkdtempSuffixLength = 6;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// True for empty text, so callers check the length first.
template <typename Pred>
bool AllOf(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsAssetID(std::string_view name, std::string_view shard) {
  // The shard prefix must match because the sweep later rebuilds the path from the id alone. An id
  // starting "cd" found under "ab" would otherwise lead to the directory "cd/cd...", which was
  // never listed.
  return name.size() == kAssetIDLength && AllOf(name, IsLowerHex) &&
         name.substr(0, shard.size()) == shard;
}

// "source" with the extension an upload keeps: a dot and 1 to 10 lowercase letters or
// digits (".bin" among them).
bool IsUploadObjectName(std::string_view name) {
  constexpr std::string_view kSource = "source.";
  if (!strings::HasPrefix(name, kSource)) return false;
  const std::string_view ext = name.substr(kSource.size());
  // "source.png" passes; "source.", "source.PNG" and "source.tar.gz" do not, the last because a
  // dot is no letter or digit.
  return !ext.empty() && ext.size() <= kMaxExtensionLength && AllOf(ext, IsLowerAlnum);
}

bool IsQueueCoverName(std::string_view name) {
  constexpr std::string_view kPrefix = "cover-", kSuffix = ".jpg";
  // The exact size, 6 + 24 + 4 = 34, keeps prefix and suffix from overlapping and makes the middle
  // slice exactly the 24 digits.
  if (name.size() != kPrefix.size() + kCoverHexLength + kSuffix.size() ||
      !strings::HasPrefix(name, kPrefix) || !strings::HasSuffix(name, kSuffix)) {
    return false;
  }
  return AllOf(name.substr(kPrefix.size(), kCoverHexLength), IsLowerHex);
}

Time ChangedAt(const struct stat& st) {
  // The seconds are widened to 64 bits before the multiplication; 1 s and 5 ns become 1000000005.
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

// Whether name below root is still what the listing said and older than cutoff; Stat
// refuses a link, so a link swapped in since the listing stays.
bool OldEnough(const ConfinedRoot& root, const std::string& name, bool directory, Time cutoff) {
  Result<struct stat> st = root.Stat(name);
  // A file that vanished or cannot be examined counts as not old enough, so it is left alone.
  if (!st.ok()) return false;
  const bool kind = directory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
  // The type is checked again because the listing may be out of date. A time equal to the cutoff
  // is not before it, so that entry stays.
  return kind && ChangedAt(*st).Before(cutoff);
}

// The "<xx>/<id>" directories of the library's shards.
Result<std::vector<std::string>> ObjectDirectories(const ConfinedRoot& library) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> shards, library.ReadDir("."));
  std::vector<std::string> out;
  for (const DirEntry& shard : shards) {
    if (shard.type != FileType::kDirectory || shard.name.size() != 2 ||
        !AllOf(shard.name, IsLowerHex)) {
      continue;
    }
    Result<std::vector<DirEntry>> ids = library.ReadDir(shard.name);
    // One unreadable shard is logged and skipped, whereas failing to list the library itself ends
    // the sweep with an error.
    if (!ids.ok()) {
      Log().Warn("library directory could not be searched for unpublished uploads",
                 {{"path", filepath::Join(library.Name(), shard.name)}, {"error", ids.error()}});
      continue;
    }
    for (const DirEntry& id : *ids) {
      if (id.type == FileType::kDirectory && IsAssetID(id.name, shard.name)) {
        // The form is fixed at two digits, a slash and the id; the caller cuts off exactly three
        // characters to get the id back.
        out.push_back(shard.name + "/" + id.name);
      }
    }
  }
  return out;
}

// Removes the upload's objects of one unpublished directory, then the directory when
// nothing else is left in it; the number of files removed.
int RemoveUnpublished(const ConfinedRoot& library, const std::string& dir, Time cutoff) {
  Result<std::vector<DirEntry>> entries = library.ReadDir(dir);
  if (!entries.ok()) return 0;
  int removed = 0;
  // Set by any entry that stays, whatever the reason, and it then protects the directory from
  // removal.
  bool kept = false;
  for (const DirEntry& entry : *entries) {
    const std::string name = dir + "/" + entry.name;
    if (entry.type != FileType::kRegular ||
        !(IsUploadObjectName(entry.name) || IsQueueCoverName(entry.name)) ||
        !OldEnough(library, name, /*directory=*/false, cutoff)) {
      kept = true;
      continue;
    }
    if (Error err = library.Remove(name)) {
      Log().Warn("unpublished upload object could not be removed",
                 {{"key", "library/" + name}, {"error", err}});
      kept = true;
      continue;
    }
    Log().Warn("unpublished upload object removed", {{"key", "library/" + name}});
    ++removed;
  }
  // The directory is not part of the count, and failing to remove it is not reported.
  if (!kept) library.Remove(dir).Ignore();
  return removed;
}

}  // namespace

Result<int> SweepUnpublishedUploads(const Context& ctx, std::string_view root,
                                    const repository::assetcatalog::AssetCatalogRepository& repo,
                                    Time cutoff) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot workspace, ConfinedRoot::Open(root));
  Result<ConfinedRoot> library = workspace.OpenRoot("library");
  if (!library.ok()) {
    // Only a missing library counts as nothing to do. A workspace root that cannot be opened has
    // already returned its error above.
    if (IsNotExist(library.error())) return 0;
    return library.error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> dirs, ObjectDirectories(*library));
  std::vector<std::string> ids;
  ids.reserve(dirs.size());
  for (const std::string& dir : dirs) ids.push_back(dir.substr(3));
  // The ids are checked in one call before the first removal, so a repository error leaves the
  // files untouched.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> unreferenced,
                         repo.UnreferencedLibraryObjectIDs(ctx, ids));
  int removed = 0;
  for (const std::string& id : unreferenced) {
    // Cancellation is noticed between directories. Files removed up to then stay removed, and the
    // caller gets the error instead of their number.
    PLUVO_TRY(ctx.Err());
    removed += RemoveUnpublished(*library, id.substr(0, 2) + "/" + id, cutoff);
  }
  return removed;
}

int SweepCoverScratch(std::string_view scratch_dir, Time cutoff) {
  Result<ConfinedRoot> scratch = ConfinedRoot::Open(scratch_dir);
  // Folds a failed open and a failed listing into one result, so the check below handles both.
  Result<std::vector<DirEntry>> entries =
      scratch.ok() ? scratch->ReadDir(".") : Result<std::vector<DirEntry>>(scratch.error());
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) {
      Log().Warn("cover scratch directory could not be searched",
                 {{"path", scratch_dir}, {"error", entries.error()}});
    }
    return 0;
  }
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kDirectory || !strings::HasPrefix(entry.name, kCoverScratchPrefix))
      continue;
    const std::string_view suffix = std::string_view(entry.name).substr(kCoverScratchPrefix.size());
    // "pluvo-cover-Ab3xY9" has the six characters wanted, "pluvo-cover-ab" only two. The age is
    // that of the directory itself, not of the files in it.
    if (suffix.size() != kMkdtempSuffixLength || !AllOf(suffix, IsAlnum) ||
        !OldEnough(*scratch, entry.name, /*directory=*/true, cutoff)) {
      continue;
    }
    // Links inside are removed, never followed.
    if (Error err = scratch->RemoveAll(entry.name)) {
      Log().Warn("cover scratch directory could not be removed",
                 {{"path", filepath::Join(scratch_dir, entry.name)}, {"error", err}});
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    Log().Info("cover scratch directories removed", {{"path", scratch_dir}, {"count", removed}});
  }
  return removed;
}

}  // namespace pluvo::service::assetcatalog
