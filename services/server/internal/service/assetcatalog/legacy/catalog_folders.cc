// Catalog-wide folder reads of an older file catalog: one folder with its directory, the
// library layout, and the preset folders of the older layout that the lists hide while
// they are empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"
#include "services/server/internal/service/catalogfiles/action_path.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

// Whether the directory at rel below root holds no entry; reads at most one name.
Result<bool> LegacyDirectoryEmpty(const ConfinedRoot& root, const std::string& rel) {
  // O_DIRECTORY makes the open fail when rel is anything but a directory.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(rel, O_RDONLY | O_DIRECTORY));
  DIR* dir = ::fdopendir(fd.get());
  // On this path the descriptor is still held by fd, which closes it on return.
  if (dir == nullptr) return SysError("fdopendir", rel, errno);
  (void)fd.release();  // the stream owns the descriptor now
  bool empty = true;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // the two apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    // These two names are listed even in an empty directory.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // Saved before closedir, which may overwrite errno.
  const int read_errno = errno;
  ::closedir(dir);
  // Once an entry was found the answer is certain, so errno matters only when none was.
  if (empty && read_errno != 0) return SysError("readdir", rel, read_errno);
  return empty;
}

}  // namespace

// An empty id stands for the library root, which has no record file and is built here with the
// path ".". For other ids the record is read, then checked against its id and scope, and last
// against the directory on disk. *out may already be filled when a later check fails, so it is
// meaningful only on success.
Error Service::FolderLocked(const ConfinedRoot& metadata_root, std::string_view id,
                            domain::CatalogFolder* out) {
  if (id.empty()) {
    PLUVO_TRY(
        catalogfiles::CheckPath(*files_, domain::kCatalogRootLibrary, /*allow_missing=*/false));
    *out = domain::CatalogFolder{.scope = Scope(),
                                 .location = {std::string(domain::kCatalogRootLibrary), "."}};
    return Error();
  }
  // Must come before the read, since the id becomes part of a file name.
  if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
  PLUVO_TRY(metadata::Read(metadata_root, "assets/folders/" + std::string(id) + ".json", out));
  // A record stored under another id's file name, or belonging to another scope, is a conflict and
  // not a missing folder.
  if (out->id != id || !(out->scope == Scope())) return domain::ErrCatalogConflict;
  if (out->removed) return domain::ErrCatalogRecordNotFound;
  PLUVO_ASSIGN_OR_RETURN(std::string rel,
                         catalogfiles::ActionPath(out->location.root, out->location.path));
  PLUVO_TRY(catalogfiles::CheckPath(*files_, rel, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(struct stat st, files_->Stat(rel));
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("%w: folder %s is not a directory", domain::ErrInvalidCatalogData,
                  std::string(id));
  }
  return Error();
}

Result<assetlayout::LibraryLayout> Service::LayoutLocked(const ConfinedRoot& metadata_root) {
  assetlayout::LibraryLayout layout;
  PLUVO_TRY(assetlayout::ReadLibraryLayoutRoot(metadata_root, metadata::kLayoutFileName, &layout));
  return layout;
}

Result<assetlayout::LibraryLayout> Service::Layout(const Context& ctx) {
  assetlayout::LibraryLayout layout;
  // Recovery and the read share one lock, so no other holder can come between them. The lock is
  // not taken as a read lock, although Layout itself only reads.
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(layout, LayoutLocked(root));
    return Error();
  }));
  return layout;
}

// Hiding needs every check to succeed: a preset that is unbound, moved, unreadable or in use stays
// visible. visible_id exempts one folder from hiding, even when it is empty.
Result<std::vector<std::string>> Service::HiddenLegacyFoldersLocked(
    const Context& ctx, const ConfinedRoot& metadata_root, const domain::CatalogState& state,
    std::string_view root, std::string_view visible_id) {
  std::vector<std::string> hidden;
  // Null when the projection does not offer content queries or there is no projection; nothing is
  // hidden then.
  auto* contents = dynamic_cast<FolderContentsProjection*>(projection_.get());
  if (root != domain::kCatalogRootLibrary || state.sync_status != "ready" || contents == nullptr) {
    return hidden;
  }
  PLUVO_ASSIGN_OR_RETURN(assetlayout::LibraryLayout layout, LayoutLocked(metadata_root));
  for (const assetlayout::LibraryLayoutFolder& preset : layout.folders) {
    if (!preset.bound || !preset.legacy_preset || preset.id == visible_id) continue;
    domain::CatalogFolder folder;
    // An Error tests true on failure, so a preset whose folder cannot be read is skipped and the
    // listing goes on.
    if (FolderLocked(metadata_root, preset.id, &folder)) continue;
    // The record must still be where the layout put the preset. With a preset path of "a" and a
    // record path of "b", the folder has been moved and is not hidden.
    if (folder.location.root != domain::kCatalogRootLibrary ||
        folder.location.path != preset.path) {
      continue;
    }
    const std::string rel = std::string(domain::kCatalogRootLibrary) + "/" + folder.location.path;
    if (catalogfiles::CheckPath(*files_, rel, /*allow_missing=*/false)) continue;
    Result<bool> empty = LegacyDirectoryEmpty(*files_, rel);
    if (!empty.ok() || !*empty) continue;
    // An empty directory is not enough, as the projection may still know contents for the folder.
    // Unlike the checks above, an error here fails the whole call.
    PLUVO_ASSIGN_OR_RETURN(bool has_contents,
                           contents->CatalogFolderHasContents(ctx, Scope(), folder));
    if (!has_contents) hidden.push_back(folder.id);
  }
  return hidden;
}

}  // namespace pluvo::service::assetcatalog::legacy
