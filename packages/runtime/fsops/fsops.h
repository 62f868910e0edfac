// Durable file operations of the runtime library: an atomic write, a rename that survives a
// crash, a directory flush, and two path checks that keep managed trees free of symbolic
// links.
//
//   PLUVO_TRY(fsops::PlainPath(journal));              // refuses a linked component
//   PLUVO_TRY(fsops::WriteFile(journal, bytes, 0600));  // old file or the whole new one
//   PLUVO_ASSIGN_OR_RETURN(std::string root, fsops::CanonicalPath(dir));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::runtime::fsops {

// Opens the directory, flushes it to stable storage and closes it.
[[nodiscard]] Error SyncDir(std::string_view dir);

// Writes data to a temporary file beside path, with exactly the permission bits perm (the
// creation mask does not apply), flushes it and renames it over path. The temporary file
// never stays behind, but for a kill before the rename.
[[nodiscard]] Error WriteFile(std::string_view path, std::string_view data, mode_t perm);

// The name of WriteFile's temporary file: ".atomic-" and sixteen hexadecimal digits.
[[nodiscard]] bool IsWriteFileTempName(std::string_view name);

// Directories whose entries a batch of writes changed: each is flushed once, when the batch
// ends, instead of after every file.
class PendingDirs {
 public:
  void Add(std::string_view dir);
  // Flushes every directory added, in the order first added, and forgets them.
  [[nodiscard]] Error Sync();

 private:
  std::vector<std::string> dirs_;
  std::unordered_set<std::string> seen_;
};

// WriteFile whose directory flush is left to pending: the file's bytes are on stable storage
// and the rename is done when it returns; the new name is durable after pending.Sync().
[[nodiscard]] Error WriteFile(std::string_view path, std::string_view data, mode_t perm,
                              PendingDirs& pending);

// Renames, then flushes the directories of both paths (once when they are the same).
[[nodiscard]] Error Rename(std::string_view from, std::string_view to);

// Fails with "path contains a symbolic link: <prefix>" when the absolute path, or any of its
// parents, is a symbolic link; components that do not exist are passed over.
[[nodiscard]] Error PlainPath(std::string_view path);

// The absolute path with every symbolic link resolved; elements that do not exist yet are
// kept as written after the longest prefix that resolves.
[[nodiscard]] Result<std::string> CanonicalPath(std::string_view path);

}  // namespace pluvo::runtime::fsops
