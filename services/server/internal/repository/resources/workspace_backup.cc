// The archive of the open SQLite workspace database: one "VACUUM INTO" gives a copy that
// is consistent while writers go on, flushed to disk before it is reported done.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/repository/resources/database_resources.h"

namespace pluvo::repository::resources {
namespace {

// Room left beside the copy and the database's own growth while the copy is written.
constexpr uint64_t kBackupHeadroomBytes = 64ull << 20;

Result<uint64_t> FileSystemFreeBytes(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return SysError("statfs", dir, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Error DestinationPresent(const std::string& destination) {
  return Errorf("backup destination must be absent: %s", destination);
}

// Twice the database, the reserve and the headroom, without wrapping around.
bool Enough(uint64_t free, uint64_t database_bytes, uint64_t reserve) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (database_bytes > (kMax - kBackupHeadroomBytes) / 2) return false;
  uint64_t need = 2 * database_bytes + kBackupHeadroomBytes;
  if (reserve > kMax - need) return false;
  return free >= need + reserve;
}

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = SysError("fsync", path, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  return err;
}

}  // namespace

Error DatabaseResources::BackupWorkspace(const Context& ctx, const std::string& destination,
                                         int64_t reserve,
                                         const upgrade::FreeBytesProbe& free_bytes) {
  if (postgres) {
    return Error(
        "SQLite workspace archive is unavailable for PostgreSQL; use --backup-postgres for a "
        "consistent database backup",
        ErrorKind::kUnavailable);
  }
  if (!workspace_db || reserve < 0) {
    return Error("workspace backup unavailable", ErrorKind::kUnavailable);
  }
  // SQLite reads a name that starts with "file:" as a URI; with a directory in front it is
  // the file named, the one created below, and no other.
  const std::string target = filepath::IsAbs(destination) ? destination : "./" + destination;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
    return DestinationPresent(destination);
  }

  PLUVO_ASSIGN_OR_RETURN(int64_t pages, workspace_db->Get<int64_t>(ctx, "PRAGMA page_count"));
  PLUVO_ASSIGN_OR_RETURN(int64_t page_size, workspace_db->Get<int64_t>(ctx, "PRAGMA page_size"));
  const std::string dir = filepath::Dir(destination);
  Result<uint64_t> free = free_bytes ? free_bytes(dir) : FileSystemFreeBytes(dir);
  if (!free.ok()) return Errorf("measuring free space for workspace backup: %w", free.error());
  const uint64_t database_bytes =
      pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                 : 0;
  if (!Enough(*free, database_bytes, static_cast<uint64_t>(reserve))) {
    return Error("insufficient space for library upgrade backup", ErrorKind::kUnavailable);
  }

  // The copy holds every row of the workspace: it is created private before SQLite writes
  // into it (an empty file is a valid target), and never over something that appeared
  // since the check above.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return DestinationPresent(destination);
    return SysError("create", destination, errno);
  }
  ::close(fd);
  if (Error err = workspace_db->Exec(ctx, "VACUUM INTO ?", target).error()) {
    ::unlink(target.c_str());
    return err;
  }
  return SyncFile(target);
}

}  // namespace pluvo::repository::resources
