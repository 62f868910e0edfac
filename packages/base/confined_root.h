// ConfinedRoot: a directory below which paths from requests or stored data are resolved
// without ever leaving it. Names are relative, "/"-separated; "..", absolute names and
// any symbolic link on the way (the final element included) are refused, so a link
// planted inside the tree cannot redirect a read, write or removal outside it.
//
// Resolution uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and, where the
// kernel lacks it, a walk of openat(O_NOFOLLOW) one element at a time; both resolve
// relative to an open descriptor of the root, so renaming directories meanwhile cannot
// lead a path out.
//
//   PLUVO_ASSIGN_OR_RETURN(pluvo::ConfinedRoot root, pluvo::ConfinedRoot::Open(project_dir));
//   PLUVO_TRY(root.MkdirAll("documents/drafts", 0700));
//   PLUVO_TRY(root.WriteFile("documents/drafts/a.md", text, 0600));
//   PLUVO_ASSIGN_OR_RETURN(std::string back, root.ReadFile("documents/drafts/a.md", 1 << 20));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo {

// Refusals of a name, wrapped as "<op> \"<name>\": <reason>".
inline const Error kErrPathEscapesRoot =
    Sentinel("path escapes from its root", ErrorKind::kInvalidInput);
inline const Error kErrAbsolutePathInRoot =
    Sentinel("absolute path not allowed below a root", ErrorKind::kInvalidInput);
inline const Error kErrSymlinkInRoot =
    Sentinel("symbolic link not allowed below a root", ErrorKind::kDenied);
// Empty names and names holding a NUL byte.
inline const Error kErrInvalidRootPath = Sentinel("invalid path", ErrorKind::kInvalidInput);
// ReadFile of a file above its size limit.
inline const Error kErrFileTooLarge = Sentinel("file too large", ErrorKind::kInvalidInput);
// ReadFile of a directory, device, socket or pipe.
inline const Error kErrNotRegularFile = Sentinel("not a regular file", ErrorKind::kInvalidInput);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
};

class ConfinedRoot {
 public:
  // Opens dir itself (which may be reached through links: it is the caller's own
  // configured location) as the root.
  [[nodiscard]] static Result<ConfinedRoot> Open(std::string_view dir);

  ConfinedRoot(ConfinedRoot&&) = default;
  ConfinedRoot& operator=(ConfinedRoot&&) = default;

  // The directory the root was opened with, for messages.
  const std::string& Name() const { return name_; }

  // openat of name with flags (O_NOFOLLOW and O_CLOEXEC are always added); mode is used
  // when flags create the file. "." is the root itself.
  [[nodiscard]] Result<UniqueFd> OpenFile(std::string_view name, int flags,
                                          mode_t mode = 0600) const;
  // Read only.
  [[nodiscard]] Result<UniqueFd> OpenRead(std::string_view name) const;
  // Write only, created with mode when missing, truncated otherwise.
  [[nodiscard]] Result<UniqueFd> Create(std::string_view name, mode_t mode = 0600) const;

  // The file's own status; a symbolic link is refused rather than described.
  [[nodiscard]] Result<struct stat> Stat(std::string_view name) const;

  // The whole content of a regular file of at most max_bytes bytes.
  [[nodiscard]] Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const;

  // Replaces name atomically: a temporary file beside it is written, flushed, given mode
  // and renamed over it, so readers see the old or the new content, never a part; then the
  // parent directory is flushed, so that a crash cannot bring the old content back (a failed
  // flush is logged, not returned: the new content is in place). The parent directory must
  // exist.
  [[nodiscard]] Error WriteFile(std::string_view name, std::string_view data,
                                mode_t mode = 0600) const;

  [[nodiscard]] Error Mkdir(std::string_view name, mode_t mode = 0700) const;
  // Creates every missing directory of name; existing ones are kept as they are.
  [[nodiscard]] Error MkdirAll(std::string_view name, mode_t mode = 0700) const;

  // Removes a file or an empty directory. A symbolic link at name is removed itself.
  [[nodiscard]] Error Remove(std::string_view name) const;
  // Removes name and everything below it; links inside are removed, never followed. A
  // missing name is success; the root itself cannot be removed.
  [[nodiscard]] Error RemoveAll(std::string_view name) const;

  // The entries of a directory except "." and "..", sorted by name.
  [[nodiscard]] Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;

  // ReadDir(".") through the root's own descriptor instead of a new one, for scans of many
  // directories. Moves that descriptor's position: not for a root that another thread
  // lists at the same time.
  [[nodiscard]] Result<std::vector<DirEntry>> ReadRootDir() const;

  // A root for a directory below this one.
  [[nodiscard]] Result<ConfinedRoot> OpenRoot(std::string_view name) const;

 private:
  ConfinedRoot(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  UniqueFd fd_;
  std::string name_;
};

namespace internal {
// Makes resolution use the openat walk even where openat2 exists, so tests cover both.
void ForceOpenatWalkForTesting(bool force);
// While set, observe is called with the descriptor of every directory WriteFile flushed,
// right after the flush, on the writing thread; an empty function stops it.
void ObserveDirSyncsForTesting(std::function<void(int dir_fd)> observe);
}  // namespace internal

}  // namespace pluvo
