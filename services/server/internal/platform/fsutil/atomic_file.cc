/*
 * Builds the new content in a temporary file and publishes it with one rename. Until that rename
 * succeeds, each return after the temporary is created also unlinks it.
 */
#include "services/server/internal/platform/fsutil/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "packages/base/filepath.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"

namespace pluvo::platform::fsutil {

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // In the directory of path, because rename cannot cross file systems.
  std::string temp =
      filepath::Join(filepath::Dir(path), std::string(kAtomicWriteTempPrefix).append("XXXXXX"));
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return SysError(
        "open",
        filepath::Join(filepath::Dir(path), std::string(kAtomicWriteTempPrefix).append("*")),
        errno);
  }
  bool renamed = false;
  OnExit remove_temp([&] {
    if (!renamed) ::unlink(temp.c_str());
  });

  // The first failure skips the later steps, yet the file is closed either way. The fsync must
  // come before the rename, or a crash could leave path naming a file whose data never reached the
  // disk.
  Error err;
  if (::fchmod(fd.get(), mode) != 0) {
    err = SysError("chmod", temp, errno);
  } else if (int code = WriteAll(fd.get(), data)) {
    err = SysError("write", temp, code);
  } else if (::fsync(fd.get()) != 0) {
    err = SysError("sync", temp, errno);
  }
  // A close failure matters only when nothing failed before it.
  if (fd.Close() != 0 && !err) err = SysError("close", temp, errno);
  if (err) return err;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return SysError("rename", temp + " " + path, errno);
  }
  // The temporary name is gone now, so the cleanup must leave it alone.
  renamed = true;
  // Until the directory is flushed, a crash may bring the old file back.
  SyncDirAfterChange(filepath::Dir(path));
  return Error();
}

}  // namespace pluvo::platform::fsutil
