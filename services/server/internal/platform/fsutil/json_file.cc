/*
 * Stores encoded JSON in three steps: create the parents, choose the mode, then hand the text and
 * its newline to the atomic writer. The first step to fail ends the call with an error naming the
 * file. The variant for missing files puts an existence check in front of the same path.
 */
#include "services/server/internal/platform/fsutil/json_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"

namespace pluvo::platform::fsutil {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirMode = 0755;

}  // namespace

Error WriteJSONFile(const std::string& path, std::string_view encoded_json) {
  const std::string name = filepath::Base(path);
  if (Error err = MkdirAll(filepath::Dir(path), kDirMode)) {
    return Errorf("creating %s directory: %w", name, err);
  }
  // The replacement keeps the permissions a user or an earlier version gave the file.
  mode_t mode = kNewFileMode;
  struct stat st {};
  // A link to a regular file yields its target's mode, while a missing path or a directory leaves
  // 0644. The mask drops the file type bits: 0100600 becomes 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::string data;
  data.reserve(encoded_json.size() + 1);
  data.append(encoded_json);
  data.push_back('\n');
  if (Error err = WriteFileAtomic(path, data, mode)) return Errorf("writing %s: %w", name, err);
  return Error();
}

namespace internal {

Error PathExists(const std::string& path, bool* exists) {
  struct stat st {};
  // Not following a link: a link, dangling or not, is something that exists.
  if (::lstat(path.c_str(), &st) == 0) {
    *exists = true;
    return Error();
  }
  // Only ENOENT counts as absent. ENOTDIR, for instance from a parent that is a plain file, is an
  // error, so the caller stops before writing.
  if (errno == ENOENT) {
    *exists = false;
    return Error();
  }
  return Errorf("checking %s: %w", filepath::Base(path), SysError("lstat", path, errno));
}

}  // namespace internal

Error WriteJSONFileIfMissing(const std::string& path, std::string_view encoded_json) {
  bool exists = false;
  PLUVO_TRY(internal::PathExists(path, &exists));
  if (exists) return Error();
  return WriteJSONFile(path, encoded_json);
}

}  // namespace pluvo::platform::fsutil
