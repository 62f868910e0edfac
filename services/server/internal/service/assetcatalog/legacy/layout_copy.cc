/*
 * Copies one regular file of a layout backup into a destination root and reports the SHA-256 and
 * size of the bytes it wrote. The digest is taken from the same buffer that is written, so the
 * caller can compare it with the manifest without reading the file again. The source is examined
 * through its open descriptor before and after the copy, and a change in between makes the result
 * a conflict.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/layout_restore.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// Compares seconds and nanoseconds, so two changes within the same second still count as
// different.
bool SameModification(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A write may take fewer bytes than asked: if 100 of 256 go out, data moves on by 100 and the loop
// writes the remaining 156. An interrupted call is repeated without moving.
Error WriteAll(int fd, const char* data, size_t n, const std::string& shown) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", shown, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// A path without a directory part gives ".", which the caller uses to skip MkdirAll and to sync
// the root itself.
std::string ParentOf(std::string_view path) {
  std::string dir = filepath::Dir(path);
  return dir.empty() ? "." : dir;
}

}  // namespace

Result<CopiedFile> CopyLayoutFile(const Context& ctx, const ConfinedRoot& source_root,
                                  std::string_view source_path, const ConfinedRoot& dest_root,
                                  std::string_view dest_path) {
  PLUVO_TRY(catalogfiles::CheckPath(source_root, source_path, /*allow_missing=*/false));
  PLUVO_TRY(catalogfiles::CheckPath(dest_root, dest_path, /*allow_missing=*/true));
  const std::string source_shown(source_path);
  const std::string dest_shown(dest_path);

  // O_NONBLOCK so that a pipe put in place of the file cannot stall the open.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd source, source_root.OpenFile(source_path, O_RDONLY | O_NONBLOCK));
  struct stat before {};
  if (::fstat(source.get(), &before) != 0) return SysError("stat", source_shown, errno);
  // Checked before anything is created, so a pipe or directory as source leaves the destination
  // untouched.
  if (!S_ISREG(before.st_mode)) return domain::ErrInvalidCatalogData;

  const std::string parent = ParentOf(dest_path);
  if (parent != ".") PLUVO_TRY(dest_root.MkdirAll(parent, 0700));
  // Only the read, write and execute bits: a set-id bit from a backup is not carried over.
  const mode_t mode = before.st_mode & 0777;
  // O_EXCL refuses an existing file rather than overwriting it. A copy that fails later leaves its
  // partial file behind, so repeating it needs that file removed first.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dest,
                         dest_root.OpenFile(dest_path, O_WRONLY | O_CREAT | O_EXCL, mode));
  // The creation mask must not narrow the backup's permission bits.
  if (::fchmod(dest.get(), mode) != 0) {
    return SysError("chmod", dest_shown, errno);
  }

  crypto::Sha256Stream md;
  if (!md.ok()) return Error("sha-256 unavailable", ErrorKind::kInternal);
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::read(source.get(), buffer.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", source_shown, errno);
    }
    if (n == 0) break;
    PLUVO_TRY(WriteAll(dest.get(), buffer.get(), static_cast<size_t>(n), dest_shown));
    md.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    total += n;
  }
  if (::fsync(dest.get()) != 0) return SysError("sync", dest_shown, errno);

  struct stat after {};
  if (::fstat(source.get(), &after) != 0) return SysError("stat", source_shown, errno);
  // With 1000 bytes at the start, a file cut to 600 during the copy fails on total, and one
  // rewritten at equal length fails on its modification time.
  if (total != before.st_size || before.st_size != after.st_size ||
      !SameModification(before, after)) {
    return domain::ErrCatalogConflict;
  }
  // The fsync above covers the file's contents; its name in the parent directory needs a sync of
  // its own to survive a crash.
  PLUVO_TRY(catalogfiles::SyncDirectory(dest_root, parent));

  std::string digest = md.HexDigest();
  if (digest.empty()) return Error("sha-256 unavailable", ErrorKind::kInternal);
  return CopiedFile{.sha256 = std::move(digest), .size = total};
}

}  // namespace pluvo::service::assetcatalog::legacy
