#include "packages/base/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/write_all.h"

namespace pluvo {
namespace {

// Deep enough for any managed tree; a deeper one is refused rather than exhausting
// descriptors or the stack.
constexpr int kMaxRemoveDepth = 256;
constexpr int kTempAttempts = 8;
constexpr std::string_view kTempPrefix = kAtomicWriteTempPrefix;

std::atomic<bool> force_walk{false};
std::atomic<bool> openat2_missing{false};

std::atomic<bool> dir_syncs_observed{false};

std::mutex& DirSyncObserverMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(int)>& DirSyncObserver() {
  static auto* observe = new std::function<void(int)>();
  return *observe;
}

Error Refuse(std::string_view op, std::string_view name, const Error& reason) {
  return Errorf("%s %q: %w", op, name, reason);
}

Error Sys(std::string_view op, std::string_view name, int code) {
  return SysError(op, Quote(name), code);
}

// The elements of name; "" and "." elements are skipped, so "." is the root itself.
Result<std::vector<std::string>> Components(std::string_view op, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Refuse(op, name, kErrInvalidRootPath);
  }
  if (name[0] == '/') return Refuse(op, name, kErrAbsolutePathInRoot);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view elem = name.substr(start, slash - start);
    if (elem == "..") return Refuse(op, name, kErrPathEscapesRoot);
    if (!elem.empty() && elem != ".") out.emplace_back(elem);
    start = slash + 1;
  }
  return out;
}

// Explains a failed open of elem below dirfd: a link there is a refusal, anything else
// the system's error.
Error OpenFailure(int dirfd, const std::string& elem, int code, std::string_view op,
                  std::string_view name) {
  if (code == ELOOP || code == ENOTDIR || code == EMLINK) {
    struct stat st {};
    if (::fstatat(dirfd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Refuse(op, name, kErrSymlinkInRoot);
    }
  }
  return Sys(op, name, code);
}

std::string JoinElems(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('/');
    out += elems[i];
  }
  return out;
}

// The directory of the first n elements, opened O_PATH without following any link.
Result<UniqueFd> Walk(int root, const std::vector<std::string>& elems, size_t n,
                      std::string_view op, std::string_view name) {
  UniqueFd cur;
  for (size_t i = 0; i < n; ++i) {
    int at = cur ? cur.get() : root;
    int fd = ::openat(at, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenFailure(at, elems[i], errno, op, name);
    cur.reset(fd);
  }
  return cur;
}

Result<UniqueFd> OpenDirBeneath(int root, const std::vector<std::string>& elems, size_t n,
                                std::string_view op, std::string_view name) {
  if (!force_walk.load() && !openat2_missing.load()) {
    std::string path = JoinElems(elems, n);
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how));
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      int code = errno;
      // A rename elsewhere in the tree during resolution; it is safe to try again.
      if (code == EAGAIN && attempt < 16) continue;
      if (code == ELOOP) return Refuse(op, name, kErrSymlinkInRoot);
      if (code == EXDEV) return Refuse(op, name, kErrPathEscapesRoot);
      if (code == ENOSYS) {
        openat2_missing.store(true);
        break;
      }
      // Filtered (EPERM) or an older kernel without these flags: the walk decides.
      if (code == EPERM || code == EINVAL || code == E2BIG) break;
      return Sys(op, name, code);
    }
  }
  return Walk(root, elems, n, op, name);
}

// The parent directory of name and its last element; an empty last element stands for
// the root itself, whose descriptor is then the parent.
struct Parent {
  UniqueFd owned;
  int fd = -1;
  std::string last;
};

Result<Parent> ResolveParent(int root, std::string_view op, std::string_view name) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> elems, Components(op, name));
  Parent p;
  p.fd = root;
  if (elems.empty()) return p;
  p.last = elems.back();
  if (elems.size() > 1) {
    PLUVO_ASSIGN_OR_RETURN(p.owned, OpenDirBeneath(root, elems, elems.size() - 1, op, name));
    p.fd = p.owned.get();
  }
  return p;
}

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The entry of a directory listing; a type the listing leaves unknown is looked up.
DirEntry EntryOf(int dirfd, const char* name, unsigned char d_type) {
  DirEntry item{std::string(name), FileType::kOther};
  switch (d_type) {
    case DT_REG:
      item.type = FileType::kRegular;
      break;
    case DT_DIR:
      item.type = FileType::kDirectory;
      break;
    case DT_LNK:
      item.type = FileType::kSymlink;
      break;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) item.type = TypeOfMode(st.st_mode);
      break;
    }
    default:
      break;
  }
  return item;
}

// Orders entries by name, as std::string compares them (bytes as unsigned). The names of a
// large directory tend to share a prefix ("project-…"), so comparing the names themselves
// reads that prefix again every time and chases each name's own block: sorting 3,000
// names took half as long as listing them. Instead each name gets a key of the 8 bytes past the
// prefix all share, and only names whose keys tie are compared whole.
void SortByName(std::vector<DirEntry>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  const std::string& first = entries[0].name;
  size_t shared = first.size();
  for (const DirEntry& e : entries) {
    const size_t limit = std::min(shared, e.name.size());
    size_t at = 0;
    while (at < limit && e.name[at] == first[at]) ++at;
    shared = at;
  }
  struct Key {
    uint64_t bytes;  // big-endian, so that integers order as the bytes do
    uint32_t index;
  };
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = entries[i].name;
    uint64_t bytes = 0;
    // A name that ends is padded with zero bytes, which no name holds: it orders before
    // the longer names it begins.
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = shared + k;
      bytes = (bytes << 8) | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
    }
    keys[i] = {bytes, static_cast<uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return entries[a.index].name < entries[b.index].name;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(n);
  for (const Key& key : keys) sorted.push_back(std::move(entries[key.index]));
  entries.swap(sorted);
}

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The names in an open directory; takes ownership of fd.
Result<std::vector<DirEntry>> ListDir(UniqueFd fd, std::string_view name) {
  DirPtr dir(::fdopendir(fd.get()));
  if (!dir) return Sys("readdir", name, errno);
  (void)fd.release();
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Sys("readdir", name, errno);
      break;
    }
    if (IsDotOrDotDot(e->d_name)) continue;
    out.push_back(EntryOf(::dirfd(dir.get()), e->d_name, e->d_type));
  }
  SortByName(out);
  return out;
}

// The layout getdents64 fills in.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

Error RemoveTree(int dirfd, const std::string& elem, const std::string& shown, int depth) {
  if (::unlinkat(dirfd, elem.c_str(), 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR) return Sys("remove", shown, errno);
  if (depth > kMaxRemoveDepth) return Sys("remove", shown, ELOOP);
  UniqueFd child(::openat(dirfd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    if (errno == ENOENT) return Error();
    return OpenFailure(dirfd, elem, errno, "remove", shown);
  }
  // The listing takes a descriptor of its own; child stays open to remove the entries.
  UniqueFd listed(::fcntl(child.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed) return Sys("remove", shown, errno);
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ListDir(std::move(listed), shown));
  for (const DirEntry& e : entries) {
    PLUVO_TRY(RemoveTree(child.get(), e.name, shown + "/" + e.name, depth + 1));
  }
  child.reset();
  if (::unlinkat(dirfd, elem.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Sys("remove", shown, errno);
  }
  return Error();
}

// Flushes the directory of a file just renamed into it, through the descriptor it was
// resolved to (an O_PATH one cannot be flushed itself). Readers already see the new file and
// a failed flush cannot undo that, so the failure is logged rather than returned.
void SyncDirAfterRename(int dirfd, std::string_view root_name, std::string_view name) {
  UniqueFd dir(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int code = dir ? 0 : errno;
  // A file system that cannot flush directories (EINVAL) has nothing to flush.
  if (dir && ::fsync(dir.get()) != 0 && errno != EINVAL) code = errno;
  if (code != 0) {
    std::string shown = filepath::Join(root_name, filepath::Dir(name));
    Log().Warn("directory flush failed; a crash may undo the last change in it",
               {{"path", shown}, {"error", SysError("sync", shown, code)}});
    return;
  }
  if (dir_syncs_observed.load(std::memory_order_acquire)) {
    std::lock_guard lock(DirSyncObserverMutex());
    if (DirSyncObserver()) DirSyncObserver()(dir.get());
  }
}

}  // namespace

namespace internal {
void ForceOpenatWalkForTesting(bool force) { force_walk.store(force); }

void ObserveDirSyncsForTesting(std::function<void(int dir_fd)> observe) {
  std::lock_guard lock(DirSyncObserverMutex());
  dir_syncs_observed.store(static_cast<bool>(observe), std::memory_order_release);
  DirSyncObserver() = std::move(observe);
}
}  // namespace internal

Result<ConfinedRoot> ConfinedRoot::Open(std::string_view dir) {
  std::string path(dir);
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Refuse("open", dir, kErrInvalidRootPath);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  return ConfinedRoot(UniqueFd(fd), path);
}

Result<UniqueFd> ConfinedRoot::OpenFile(std::string_view name, int flags, mode_t mode) const {
  PLUVO_ASSIGN_OR_RETURN(Parent p, ResolveParent(fd_.get(), "open", name));
  if (p.last.empty()) {
    int fd = ::openat(fd_.get(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Sys("open", name, errno);
    return UniqueFd(fd);
  }
  int fd = ::openat(p.fd, p.last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return OpenFailure(p.fd, p.last, errno, "open", name);
  return UniqueFd(fd);
}

Result<UniqueFd> ConfinedRoot::OpenRead(std::string_view name) const {
  return OpenFile(name, O_RDONLY);
}

Result<UniqueFd> ConfinedRoot::Create(std::string_view name, mode_t mode) const {
  return OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<struct stat> ConfinedRoot::Stat(std::string_view name) const {
  PLUVO_ASSIGN_OR_RETURN(Parent p, ResolveParent(fd_.get(), "stat", name));
  struct stat st {};
  if (p.last.empty()) {
    if (::fstat(fd_.get(), &st) != 0) return Sys("stat", name, errno);
    return st;
  }
  if (::fstatat(p.fd, p.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Sys("stat", name, errno);
  }
  if (S_ISLNK(st.st_mode)) return Refuse("stat", name, kErrSymlinkInRoot);
  return st;
}

Result<std::string> ConfinedRoot::ReadFile(std::string_view name, size_t max_bytes) const {
  // Non-blocking so that a pipe planted at name cannot stall the reader.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Sys("read", name, errno);
  if (!S_ISREG(st.st_mode)) return Refuse("read", name, kErrNotRegularFile);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Refuse("read", name, kErrFileTooLarge);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // One byte beyond the limit tells a file that grew since fstat; the largest limit has
  // no byte beyond it.
  const size_t probe = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) return Refuse("read", name, kErrFileTooLarge);
      out.resize(std::min(probe, std::max<size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("read", name, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Refuse("read", name, kErrFileTooLarge);
  out.resize(have);
  return out;
}

Error ConfinedRoot::WriteFile(std::string_view name, std::string_view data, mode_t mode) const {
  PLUVO_ASSIGN_OR_RETURN(Parent p, ResolveParent(fd_.get(), "write", name));
  if (p.last.empty()) return Sys("write", name, EISDIR);
  struct stat st {};
  if (::fstatat(p.fd, p.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Refuse("write", name, kErrSymlinkInRoot);
    if (S_ISDIR(st.st_mode)) return Sys("write", name, EISDIR);
  }

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
    temp = std::string(kTempPrefix) + suffix;
    int raw =
        ::openat(p.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd.reset(raw);
    } else if (errno != EEXIST || attempt + 1 >= kTempAttempts) {
      return Sys("write", name, errno);
    }
  }
  auto fail = [&](int code) {
    fd.reset();
    ::unlinkat(p.fd, temp.c_str(), 0);
    return Sys("write", name, code);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (int code = WriteAll(fd.get(), data)) return fail(code);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.Close() != 0) return fail(errno);
  if (::renameat(p.fd, temp.c_str(), p.fd, p.last.c_str()) != 0) return fail(errno);
  // Until the directory is flushed, a crash may bring the old file back.
  SyncDirAfterRename(p.fd, name_, name);
  return Error();
}

Error ConfinedRoot::Mkdir(std::string_view name, mode_t mode) const {
  PLUVO_ASSIGN_OR_RETURN(Parent p, ResolveParent(fd_.get(), "mkdir", name));
  if (p.last.empty()) return Sys("mkdir", name, EEXIST);
  if (::mkdirat(p.fd, p.last.c_str(), mode) != 0) return Sys("mkdir", name, errno);
  return Error();
}

Error ConfinedRoot::MkdirAll(std::string_view name, mode_t mode) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> elems, Components("mkdir", name));
  UniqueFd cur;
  for (const std::string& elem : elems) {
    int at = cur ? cur.get() : fd_.get();
    int fd = ::openat(at, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at, elem.c_str(), mode) != 0 && errno != EEXIST) {
        return Sys("mkdir", name, errno);
      }
      fd = ::openat(at, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return OpenFailure(at, elem, errno, "mkdir", name);
    cur.reset(fd);
  }
  return Error();
}

Error ConfinedRoot::Remove(std::string_view name) const {
  PLUVO_ASSIGN_OR_RETURN(Parent p, ResolveParent(fd_.get(), "remove", name));
  if (p.last.empty()) return Refuse("remove", name, kErrInvalidRootPath);
  if (::unlinkat(p.fd, p.last.c_str(), 0) == 0) return Error();
  if (errno != EISDIR) return Sys("remove", name, errno);
  if (::unlinkat(p.fd, p.last.c_str(), AT_REMOVEDIR) != 0) return Sys("remove", name, errno);
  return Error();
}

Error ConfinedRoot::RemoveAll(std::string_view name) const {
  Result<Parent> p = ResolveParent(fd_.get(), "remove", name);
  if (!p.ok()) return IsNotExist(p.error()) ? Error() : p.error();
  if (p->last.empty()) return Refuse("remove", name, kErrInvalidRootPath);
  return RemoveTree(p->fd, p->last, std::string(name), 0);
}

Result<std::vector<DirEntry>> ConfinedRoot::ReadDir(std::string_view name) const {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(name, O_RDONLY | O_DIRECTORY));
  return ListDir(std::move(fd), name);
}

Result<std::vector<DirEntry>> ConfinedRoot::ReadRootDir() const {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return Sys("readdir", ".", errno);
  alignas(LinuxDirent64) char buf[16 * 1024];
  std::vector<DirEntry> out;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd_.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("readdir", ".", errno);
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += e->d_reclen;
      if (IsDotOrDotDot(e->d_name)) continue;
      out.push_back(EntryOf(fd_.get(), e->d_name, e->d_type));
    }
  }
  SortByName(out);
  return out;
}

Result<ConfinedRoot> ConfinedRoot::OpenRoot(std::string_view name) const {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(name, O_RDONLY | O_DIRECTORY));
  return ConfinedRoot(std::move(fd), filepath::Join(name_, name));
}

}  // namespace pluvo
