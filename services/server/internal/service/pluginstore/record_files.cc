/*
 * Reads record files with a size bound and replaces them durably, reaching each one through a
 * ConfinedRoot.
 */
#include "services/server/internal/service/pluginstore/record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"

namespace pluvo::service::pluginstore {
namespace {

Error NotBoundedRegular() { return Error("plugin record is not a bounded regular file"); }

// The limit is inclusive: a file of exactly 4194304 bytes passes, one byte more does not.
bool BoundedRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxRecordBytes);
}

}  // namespace

Result<std::string> ReadInstallationRecord(const ConfinedRoot& root, std::string_view name) {
  Result<struct stat> st = root.Stat(name);
  if (!st.ok()) {
    if (Is(st.error(), kErrSymlinkInRoot)) return NotBoundedRegular();
    return st.error();
  }
  if (!BoundedRegular(*st)) return NotBoundedRegular();
  // Non-blocking: a pipe swapped in after the check cannot stall the reader.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_RDONLY | O_NONBLOCK));
  // The name may lead to another file by now, so type and size are checked again on the descriptor
  // that is actually read.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return SysError("stat", name, errno);
  if (!BoundedRegular(opened)) return NotBoundedRegular();
  std::string data;
  char buffer[65536];
  // At exactly 4 MiB the loop runs once more, so that end of file can be seen and the data
  // returned. A file that grows while being read ends in the error below.
  while (data.size() <= kMaxRecordBytes) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", name, errno);
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
  return Error("plugin record exceeds size limit");
}

Error SyncDirectory(const ConfinedRoot& root, std::string_view dir) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return SysError("sync", dir, errno);
  return Error();
}

Error WriteAtomic(const ConfinedRoot& root, std::string_view name, std::string_view bytes) {
  // The directory is flushed only after the file is in place; for ".state/a.b.json" that is
  // ".state".
  PLUVO_TRY(root.WriteFile(name, bytes, 0600));
  return SyncDirectory(root, filepath::Dir(name));
}

}  // namespace pluvo::service::pluginstore
