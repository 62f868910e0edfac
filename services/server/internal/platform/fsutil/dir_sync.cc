/*
 * Opens a directory and fsyncs it, then tells an installed observer. The observer is one
 * process-wide function guarded by a mutex, with an atomic flag that spares SyncDir the mutex
 * while no recorder lives.
 */
#include "services/server/internal/platform/fsutil/dir_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::platform::fsutil {
namespace {

std::atomic<bool> g_observed{false};

std::mutex& ObserverMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold ObserverMutex while they use the reference.
std::function<void(const std::string&)>& Observer() {
  static auto* observe = new std::function<void(const std::string&)>();
  return *observe;
}

}  // namespace

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return SysError("sync", dir, errno);
  if (g_observed.load(std::memory_order_acquire)) {
    // The observer runs with the mutex held, so it must not call SyncDir itself. It is tested
    // again here because the recorder may have gone since the flag was read.
    std::lock_guard lock(ObserverMutex());
    if (Observer()) Observer()(dir);
  }
  return Error();
}

Error SyncParentDir(const std::string& path) { return SyncDir(filepath::Dir(path)); }

void SyncDirAfterChange(const std::string& dir) {
  if (Error err = SyncDir(dir)) {
    Log().Warn("directory flush failed; a crash may undo the last change in it",
               {{"path", dir}, {"error", err}});
  }
}

DirSyncRecorder::DirSyncRecorder(std::function<void(const std::string& dir)> observe) {
  std::lock_guard lock(ObserverMutex());
  Observer() = std::move(observe);
  g_observed.store(true, std::memory_order_release);
}

DirSyncRecorder::~DirSyncRecorder() {
  // Waits for a running observer to finish, so whatever it captured by reference may be destroyed
  // after the recorder.
  std::lock_guard lock(ObserverMutex());
  g_observed.store(false, std::memory_order_release);
  Observer() = nullptr;
}

}  // namespace pluvo::platform::fsutil
