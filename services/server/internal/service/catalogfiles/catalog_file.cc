#include "services/server/internal/service/catalogfiles/catalog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::catalogfiles {
namespace {

constexpr size_t kHashChunk = 256 * 1024;
// A publication's temporary file is "." + a record id of this prefix + the suffix.
constexpr std::string_view kTempIDPrefix = "write";
constexpr std::string_view kTempSuffix = ".tmp";

// Tests only; the flag keeps the lock off the read loop otherwise.
std::atomic<bool> hook_set{false};
std::mutex hook_mu;
std::function<void()> hash_hook;

void RunHashHook() {
  if (!hook_set.load(std::memory_order_acquire)) return;
  std::lock_guard lock(hook_mu);
  if (hash_hook) hash_hook();
}

// Writes and flushes the temporary file.
Error WriteTemp(int dirfd, const std::string& temp, std::string_view data) {
  UniqueFd fd(
      ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", temp, errno);
  // The umask may have narrowed the mode further than asked, never widened it; 0600 is
  // the catalog's mode whatever the umask.
  Error err;
  if (::fchmod(fd.get(), 0600) != 0) err = SysError("chmod", temp, errno);
  if (!err) {
    if (int code = WriteAll(fd.get(), data)) err = SysError("write", temp, code);
  }
  if (!err && ::fsync(fd.get()) != 0) err = SysError("sync", temp, errno);
  if (fd.Close() != 0 && !err) err = SysError("close", temp, errno);
  return err;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool IsCatalogTempName(std::string_view name) {
  // A record id is its prefix, "-" and sixteen lowercase hexadecimal digits.
  return IsHexTempName(name, "." + std::string(kTempIDPrefix) + "-", 16, kTempSuffix);
}

Error WriteCatalogFile(const ConfinedRoot& root, std::string_view name, std::string_view data,
                       bool replace) {
  std::string parent = filepath::Dir(name);
  std::string base = filepath::Base(name);
  if (parent != ".") PLUVO_TRY(root.MkdirAll(parent, 0700));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root.OpenFile(parent, O_RDONLY | O_DIRECTORY));
  PLUVO_ASSIGN_OR_RETURN(std::string id, platform::id::RandomID(kTempIDPrefix));
  const std::string temp = "." + id + std::string(kTempSuffix);

  Error err = WriteTemp(dir.get(), temp, data);
  if (!err) {
    if (replace) {
      if (::renameat(dir.get(), temp.c_str(), dir.get(), base.c_str()) != 0) {
        err = Errorf("publishing metadata: %w", SysError("rename", std::string(name), errno));
      }
    } else if (::linkat(dir.get(), temp.c_str(), dir.get(), base.c_str(), 0) != 0) {
      // A hard link never replaces: a file that appeared meanwhile makes this fail.
      err = Errorf("publishing metadata: %w", SysError("link", std::string(name), errno));
    }
  }
  // After a rename the temporary name is gone already; otherwise it goes now.
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (err) return err;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    return SysError("sync", filepath::Join(root.Name(), parent), errno);
  }
  return Error();
}

Result<FileDigest> Hash(const Context& ctx, const ConfinedRoot& root, std::string_view name) {
  PLUVO_TRY(CheckPath(root, name, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_RDONLY | O_NONBLOCK));
  const std::string shown(name);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return SysError("stat", shown, errno);
  if (!S_ISREG(before.st_mode)) return domain::ErrInvalidCatalogData;

  crypto::Sha256Stream md;
  if (!md.ok()) return Error("sha-256 unavailable", ErrorKind::kInternal);
  auto buffer = std::make_unique<char[]>(kHashChunk);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::read(fd.get(), buffer.get(), kHashChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", shown, errno);
    }
    if (n == 0) break;
    md.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    total += n;
    RunHashHook();
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return SysError("stat", shown, errno);
  // A size that differs from what was read also means a change, even with the times put back.
  if (!SameContent(before, after) || total != before.st_size) return domain::ErrCatalogConflict;

  std::string digest = md.HexDigest();
  if (digest.empty()) return Error("sha-256 unavailable", ErrorKind::kInternal);
  return FileDigest{.sha256 = std::move(digest), .size = total};
}

namespace internal {
void SetHashReadHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  hash_hook = std::move(hook);
  hook_set.store(static_cast<bool>(hash_hook), std::memory_order_release);
}
}  // namespace internal

}  // namespace pluvo::service::catalogfiles
