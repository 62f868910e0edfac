// Flushes a directory's entries to stable storage, so that a rename into it or a file
// created in it survives a crash: every rename or creation that a later read relies on is
// followed by one. Tests observe the flushes through a recorder.
//
//   if (::rename(temp.c_str(), path.c_str()) != 0) return SysError("rename", ...);
//   PLUVO_TRY(fsutil::SyncParentDir(path));
//
//   fsutil::DirSyncRecorder syncs([&](const std::string& dir) { seen.push_back(dir); });
#pragma once

#include <functional>
#include <string>

#include "packages/base/error.h"

namespace pluvo::platform::fsutil {

// A file system that cannot flush directories (EINVAL) is no failure.
[[nodiscard]] Error SyncDir(const std::string& dir);
[[nodiscard]] Error SyncParentDir(const std::string& path);

// For a change readers can already see (a rename done): a failed flush cannot undo it, and
// a caller told "failed" would act as if the old state were still there, so the failure is
// logged as a warning instead of returned.
void SyncDirAfterChange(const std::string& dir);

// While it lives, every directory SyncDir flushed is passed to observe, right after the
// flush, on the flushing thread. One recorder at a time; for tests.
class DirSyncRecorder {
 public:
  explicit DirSyncRecorder(std::function<void(const std::string& dir)> observe);
  ~DirSyncRecorder();
  DirSyncRecorder(const DirSyncRecorder&) = delete;
  DirSyncRecorder& operator=(const DirSyncRecorder&) = delete;
};

}  // namespace pluvo::platform::fsutil
