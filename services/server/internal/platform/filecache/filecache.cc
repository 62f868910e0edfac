/*
 * Keeps readers and cleanup of a cache directory apart through one lock file: Borrow retries a
 * shared lock until it gets it, while TryCleanup makes a single exclusive try. Touch takes no lock
 * itself and records use in the modification time of a marker beside the cached file.
 */
#include "services/server/internal/platform/filecache/filecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "packages/base/make_dirs.h"

namespace pluvo::platform::filecache {
namespace {

constexpr auto kMarkerRefresh = std::chrono::hours(1);

std::string UseLockPath(const std::string& dir) { return dir + "/" + kUseLockName; }

// Opens (creating when missing) the marker without following a link, and sets both of
// its times to now.
void RefreshMarker(const std::string& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

}  // namespace

Result<Release> Borrow(const Context& ctx, const std::string& dir, const TimeSource& time) {
  PLUVO_TRY(MkdirAll(dir, 0700));
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Result<filelock::Lock> lock = filelock::TryShared(UseLockPath(dir));
    if (lock.ok()) {
      struct Held {
        std::once_flag once;
        filelock::Lock lock;
      };
      // std::function needs a copyable target and a once_flag cannot be copied, so all copies of
      // the Release share one flag and one lock.
      auto held = std::make_shared<Held>();
      held->lock = std::move(*lock);
      return Release([held] { std::call_once(held->once, [&] { held->lock.Close().Ignore(); }); });
    }
    if (!Is(lock.error(), filelock::ErrDirectoryInUse)) return lock.error();
    // A cleanup holds the directory.
    if (!time.SleepUntil(time.Now() + kBorrowRetry, ctx.StopToken())) return ctx.Err();
  }
}

Result<filelock::Lock> TryCleanup(const std::string& dir) {
  return filelock::Try(UseLockPath(dir));
}

void Touch(const std::string& path) {
  const std::string marker = path + kUseMarkerSuffix;
  struct stat st {};
  // lstat sees a link itself, not its target, so the regular-file check below turns links away.
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT) RefreshMarker(marker);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A marker 59 minutes old is left alone and one of 61 is rewritten; a time in the future gives a
  // negative age and is left alone too.
  if (std::chrono::system_clock::now() - modified >= kMarkerRefresh) RefreshMarker(marker);
}

}  // namespace pluvo::platform::filecache
