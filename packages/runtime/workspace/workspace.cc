/*
 * Sets up the runtime directory tree, guards it with a file lock and derives the paths inside it.
 * Open makes the directories needed to reach state/runtime.lock, takes the lock, and only then
 * touches tmp and .gitignore. The .gitignore may be written by a thread that AwaitGitignore joins,
 * and Close joins it too before giving up the lock. CleanSourceStaging deletes leftovers, so it
 * belongs after Open and before any installation starts.
 */
#include "packages/runtime/workspace/workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "packages/base/dir_names.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/runtime/fsops/fsops.h"

namespace pluvo::runtime::workspace {
namespace {

constexpr mode_t kDirMode = 0700;
// Git ignores everything in the tree except this file itself.
constexpr std::string_view kGitignore = "*\n!.gitignore\n";

// "^source-[0-9]+$"
bool IsStagingName(std::string_view name) {
  constexpr std::string_view kPrefix = "source-";
  // The bare prefix is refused here because all_of is true for an empty range. "source-12" passes;
  // "source-" and "source-1a" do not.
  if (!strings::HasPrefix(name, kPrefix) || name.size() == kPrefix.size()) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Error CreatePlainDir(const std::string& path) {
  // Checked before anything is created, so a refused path leaves no directory behind.
  PLUVO_TRY(fsops::PlainPath(path));
  return MkdirAll(path, kDirMode);
}

}  // namespace

const Error& ErrInUse() {
  static const Error err = Sentinel("runtime workspace is already in use", ErrorKind::kConflict);
  return err;
}

// With root "/r", "projects/a/../b" gives "/r/projects/b", while "../x" joins to "/x", whose
// relative form "../x" is refused.
Result<std::string> ResolveBelow(std::string_view root, std::string_view stored) {
  // Joining would quietly place "/etc" below the root, so an absolute path is turned away first.
  if (strings::HasPrefix(stored, "/")) return Error("stored path must be relative");
  std::string joined = filepath::Join(root, filepath::Clean(stored));
  Result<std::string> rel = filepath::Rel(root, joined);
  // Compares with ".." and "../" and not with two leading dots, so an entry named "..a" remains
  // allowed.
  if (!rel.ok() || *rel == ".." || strings::HasPrefix(*rel, "/") ||
      strings::HasPrefix(*rel, "../")) {
    return Error("stored path escapes its workspace root");
  }
  return joined;
}

Result<std::unique_ptr<Workspace>> Workspace::Open(std::string_view dir, std::string_view cache_dir,
                                                   bool gitignore_beside) {
  if (dir.empty()) return Error("workspace directory is required");
  Result<std::string> root = filepath::Abs(dir);
  if (!root.ok()) return Errorf("resolve workspace directory: %w", root.error());
  Result<std::string> cache = filepath::Join(*root, "cache");
  if (!cache_dir.empty()) cache = filepath::Abs(cache_dir);
  if (!cache.ok()) return Errorf("resolve cache directory: %w", cache.error());
  // Both directories must exist before their symbolic links can be resolved below.
  PLUVO_TRY(MkdirAll(*root, kDirMode));
  PLUVO_TRY(MkdirAll(*cache, kDirMode));
  PLUVO_ASSIGN_OR_RETURN(std::string canonical_root, filepath::EvalSymlinks(*root));
  PLUVO_ASSIGN_OR_RETURN(std::string canonical_cache, filepath::EvalSymlinks(*cache));

  // The constructor is private, so make_unique cannot call it.
  auto ws = std::unique_ptr<Workspace>(new Workspace());
  ws->root_ = canonical_root;
  ws->state_ = filepath::Join(canonical_root, "state");
  ws->projects_ = filepath::Join(canonical_root, "projects");
  ws->data_ = filepath::Join(canonical_root, "data");
  ws->engines_ = filepath::Join(canonical_root, "engines");
  ws->cache_ = canonical_cache;
  ws->temporary_ = filepath::Join(canonical_root, "tmp");

  // The root comes before its children, and state has to exist before the lock file can be opened
  // in it. The temporary directory is left out until the lock is held.
  for (const std::string* path :
       {&ws->root_, &ws->state_, &ws->projects_, &ws->data_, &ws->engines_, &ws->cache_}) {
    PLUVO_TRY(fsops::PlainPath(*path));
    if (Error err = MkdirAll(*path, kDirMode)) {
      return Errorf("create Runtime workspace directory %q: %w", *path, err);
    }
  }

  const std::string lock_path = filepath::Join(ws->state_, "runtime.lock");
  // With O_CLOEXEC a program started later does not inherit the descriptor; an inherited copy
  // would keep the lock alive after Close.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return Errorf("lock Runtime workspace: %w", SysError("open", lock_path, errno));
  // flock locks belong to the open file, so a second open in this process is refused too.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // LOCK_NB makes a held lock answer at once with this code, so a second Open fails instead of
    // waiting.
    if (errno == EWOULDBLOCK) return Errorf("%w: %s", ErrInUse(), ws->root_);
    return Errorf("lock Runtime workspace: %w", SysError("flock", lock_path, errno));
  }
  // From here on a failure closes the descriptor, which releases the lock.
  for (const std::string& path : {ws->temporary_, filepath::Join(ws->temporary_, "installs")}) {
    // Parent first: tmp, then tmp/installs.
    if (Error err = CreatePlainDir(path))
      return Errorf("create Runtime temporary directory: %w", err);
  }
  const std::string gitignore = filepath::Join(ws->root_, ".gitignore");
  struct stat st;
  // lstat counts any existing entry, even a dangling link, as present, so a file the user has
  // edited is not overwritten.
  if (::lstat(gitignore.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Errorf("inspect Runtime workspace gitignore: %w", SysError("lstat", gitignore, errno));
    }
    // Holds its own copy of the path, because on the thread it can still be running after Open has
    // returned.
    auto write = [gitignore]() -> Error {
      if (Error err = fsops::WriteFile(gitignore, kGitignore, 0600)) {
        return Errorf("write Runtime workspace gitignore: %w", err);
      }
      return Error();
    };
    if (!gitignore_beside) {
      PLUVO_TRY(write());
    } else {
      // Its two syncs need not hold up the state database, which the tree's user builds in
      // the meantime; its user waits for them before relying on the tree.
      Result<std::jthread> writer =
          StartThread([ws = ws.get(), write] { ws->gitignore_err_ = write(); });
      if (writer.ok()) {
        // The thread uses the raw Workspace pointer, which stays valid when the unique_ptr is
        // handed to the caller. It stores its result in gitignore_err_, to be read only after the
        // join.
        ws->gitignore_writer_ = std::move(*writer);
      } else {
        // If no thread can be started, the file is written here and an error fails Open directly.
        PLUVO_TRY(write());
      }
    }
  }
  ws->lock_ = std::move(lock);
  return ws;
}

// The join makes the thread's result visible without a lock. Once joined, or if no thread was
// started, the stored error is returned at once. Two threads must not call this at the same time.
Error Workspace::AwaitGitignore() {
  if (gitignore_writer_.joinable()) gitignore_writer_.join();
  return gitignore_err_;
}

// The relative form can be stored and later given to Resolve: id "a" gives "projects/a", which
// resolves to the same path as ProjectDir.
std::string Workspace::ProjectRelative(std::string_view id) const {
  return filepath::Join("projects", id);
}
std::string Workspace::ProjectDir(std::string_view id) const {
  return filepath::Join(projects_, id);
}
std::string Workspace::DataRelative(std::string_view id) const {
  return filepath::Join("data", id);
}
std::string Workspace::DataDir(std::string_view id) const { return filepath::Join(data_, id); }
// Has no relative form, since the cache may lie outside the root.
std::string Workspace::ProjectCacheDir(std::string_view id) const {
  return filepath::Join(cache_, "projects", id);
}

Error Workspace::CleanSourceStaging() const {
  const std::string installs = filepath::Join(temporary_, "installs");
  PLUVO_TRY(fsops::PlainPath(installs));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirNames(installs));
  for (const std::string& name : names) {
    const std::string path = filepath::Join(installs, name);
    struct stat st;
    // Files, links, other names and entries that have vanished are skipped. lstat does not follow
    // a link, so a link to a directory is not taken for a staging directory.
    if (!IsStagingName(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A staging directory that still holds the previous project is needed to roll back.
    const std::string previous = filepath::Join(path, "previous-project");
    if (::lstat(previous.c_str(), &st) == 0) continue;
    // Only a definite "not there" permits removal; any other error stops the cleaning and leaves
    // the directory alone.
    if (errno != ENOENT) return SysError("lstat", previous, errno);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // The first failure ends the loop, and the entries after it stay for a later call.
    if (ec) return Errorf("remove %s: %s", path, ec.message());
  }
  return Error();
}

Error Workspace::Close() {
  // The writer must finish before another user can take the lock. Its error is dropped here, so a
  // caller who needs it asks AwaitGitignore first.
  AwaitGitignore().Ignore();
  if (!lock_) return Error();
  // Ownership is given up before closing, so neither the destructor nor a second Close closes the
  // same number again, even if close reports an error.
  int fd = lock_.release();
  if (::close(fd) != 0) return SysError("close", filepath::Join(state_, "runtime.lock"), errno);
  return Error();
}

}  // namespace pluvo::runtime::workspace
