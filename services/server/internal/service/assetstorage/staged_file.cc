/*
 * Collects an upload's bytes in a file no directory lists, made with O_TMPFILE or else by creating
 * a named file and unlinking it.
 */
#include "services/server/internal/service/assetstorage/staged_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::assetstorage {

Error StagedFile::Write(std::string_view bytes) {
  if (int code = WriteAll(fd_.get(), bytes); code != 0) {
    return SysError("write", "staged asset file", code);
  }
  // Only a hint: the flush before the file is kept reports what went wrong.
  if (write_ahead_) {
    (void)::sync_file_range(fd_.get(), written_, static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
  }
  // Counts a piece once it is written whole, so the next hint starts where this one ended: pieces
  // of 100 and 50 bytes give ranges starting at 0 and 100.
  written_ += static_cast<int64_t>(bytes.size());
  return Error();
}

Result<StagedFile> NewTemporaryStagedFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return StagedFile(std::move(fd), /*linkable=*/true);
  std::string name = dir + "/pluvo-upload-XXXXXX";
  // mkostemp fills in the X's inside name itself, so the unlink below removes the real file while
  // the descriptor keeps its bytes.
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return SysError("create temporary upload file", name, errno);
  ::unlink(name.c_str());
  return StagedFile(std::move(named), /*linkable=*/false);
}

}  // namespace pluvo::service::assetstorage
