/*
 * Replaces, renames and checks files with raw POSIX calls. A write goes to a uniquely named
 * temporary in the target's own directory and is renamed over the target only once its mode and
 * bytes are flushed. The directory entry needs a flush of its own, done at once by SyncDir or
 * queued in a PendingDirs that the caller must Sync. PlainPath and CanonicalPath both climb from
 * the full path towards the root, the first to refuse links, the second to resolve them.
 */
#include "packages/runtime/fsops/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::runtime::fsops {
namespace {

constexpr std::string_view kTempPrefix = ".atomic-";

// O_EXCL makes the open fail on a name already taken, so an existing file is never reused. Only
// that EEXIST leads to a new random suffix; another error, or a collision once attempt has reached
// 100, is returned.
Result<std::pair<UniqueFd, std::string>> CreateTemporary(std::string_view path) {
  const std::string dir = filepath::Dir(path);
  for (int attempt = 0;; ++attempt) {
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
    std::string name = filepath::Join(dir, std::string(kTempPrefix) + suffix);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::make_pair(std::move(fd), std::move(name));
    if (errno != EEXIST || attempt >= 100) return SysError("open", name, errno);
  }
}

}  // namespace

// The length follows from RandomHex(8) in CreateTemporary: 8 bytes give 16 digits, so the two
// numbers must change together.
bool IsWriteFileTempName(std::string_view name) { return IsHexTempName(name, kTempPrefix, 16); }

Error SyncDir(std::string_view dir) {
  const std::string path(dir);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  Error flushed;
  if (::fsync(fd.get()) != 0) flushed = SysError("sync", path, errno);
  Error closed;
  // release() gives up ownership before the close, so the destructor cannot close the same
  // descriptor again, and the result of close can still be reported.
  if (::close(fd.release()) != 0) closed = SysError("close", path, errno);
  return Join(flushed, closed);
}

void PendingDirs::Add(std::string_view dir) {
  std::string key(dir);
  // The set filters duplicates by exact spelling, while the vector keeps the order of first
  // insertion.
  if (seen_.insert(key).second) dirs_.push_back(std::move(key));
}

Error PendingDirs::Sync() {
  Error err;
  for (const std::string& dir : dirs_) {
    if (err = SyncDir(dir); err) break;
  }
  dirs_.clear();
  seen_.clear();
  return err;
}

namespace {

// Writes and flushes a temporary file beside path and renames it over path; the directory
// is not flushed.
Error ReplaceFile(std::string_view path, std::string_view data, mode_t perm) {
  PLUVO_ASSIGN_OR_RETURN(auto temporary, CreateTemporary(path));
  auto& [fd, name] = temporary;
  Error err;
  // The mode is set explicitly because the file was created as 0600, and before the fsync so that
  // the flush covers it too. Each step runs only if the one before succeeded; the rename comes
  // last, so a failure up to that point leaves the old target untouched.
  if (::fchmod(fd.get(), perm) != 0) {
    err = SysError("chmod", name, errno);
  } else if (int code = WriteAll(fd.get(), data); code != 0) {
    err = SysError("write", name, code);
  } else if (::fsync(fd.get()) != 0) {
    err = SysError("sync", name, errno);
  } else if (::close(fd.release()) != 0) {
    err = SysError("close", name, errno);
  } else if (::rename(name.c_str(), std::string(path).c_str()) != 0) {
    err = SysError("rename", name, errno);
  }
  if (err) ::unlink(name.c_str());
  return err;
}

}  // namespace

Error WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  PLUVO_TRY(ReplaceFile(path, data, perm));
  return SyncDir(filepath::Dir(path));
}

Error WriteFile(std::string_view path, std::string_view data, mode_t perm, PendingDirs& pending) {
  PLUVO_TRY(ReplaceFile(path, data, perm));
  pending.Add(filepath::Dir(path));
  return Error();
}

Error Rename(std::string_view from, std::string_view to) {
  const std::string source(from);
  const std::string target(to);
  if (::rename(source.c_str(), target.c_str()) != 0) return SysError("rename", source, errno);
  const std::string source_dir = filepath::Dir(source);
  const std::string target_dir = filepath::Dir(target);
  // One flush covers both the removed and the added entry when the directory is the same.
  if (source_dir == target_dir) return SyncDir(source_dir);
  return Join(SyncDir(source_dir), SyncDir(target_dir));
}

Error PlainPath(std::string_view path) {
  PLUVO_ASSIGN_OR_RETURN(std::string current, filepath::Abs(path));
  for (;;) {
    struct stat st;
    // lstat examines the last element itself instead of following it, so each prefix needs its own
    // check. The climb starts at the full path, so with several links the deepest one is reported.
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Errorf("path contains a symbolic link: %s", current);
    } else if (errno != ENOENT) {
      return SysError("lstat", current, errno);
    }
    if (current == "/") return Error();
    current = filepath::Dir(current);
  }
}

Result<std::string> CanonicalPath(std::string_view path) {
  PLUVO_ASSIGN_OR_RETURN(std::string current, filepath::Abs(path));
  std::vector<std::string> missing;  // last element first
  for (;;) {
    Result<std::string> resolved = filepath::EvalSymlinks(current);
    if (resolved.ok()) {
      std::string out = std::move(resolved).value();
      // The elements were collected last first, so they are joined in reverse. With /link pointing
      // to /real, /link/x/y collects y, then x, and becomes /real/x/y.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = filepath::Join(out, *it);
      return out;
    }
    if (!IsNotExist(resolved.error()) || current == "/") return resolved.error();
    missing.push_back(filepath::Base(current));
    current = filepath::Dir(current);
  }
}

}  // namespace pluvo::runtime::fsops
