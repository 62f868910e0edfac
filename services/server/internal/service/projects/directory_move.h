// MoveDirectory: moves a project directory to another place, also across file systems:
// a rename when source and target share a device, else a full copy followed by the
// removal of the source. Busy and permission failures of the rename are told apart by
// the two project directory sentinels, which the HTTP layer answers with 409 and 403.
//
//   PLUVO_TRY(projects::MoveDirectory(project_dir, trash_dir));
//   if (Is(err, domain::ErrProjectDirectoryInUse)) { ... }   // a program holds it open
//
// A failed rename leaves the source where it was; a failed copy leaves the source complete
// (and what was copied so far at the target); a failed removal after a complete copy
// leaves both trees and names both in its message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"

namespace pluvo::service::projects {

// "source and target are required", "cannot move directory <source> into <target>" (when
// one lies within the other, equal paths included), "moving directory to <target>: %w",
// "copying directory to <target>: %w", or "removing original directory <source> (complete
// copy retained at <target>): %w".
[[nodiscard]] Error MoveDirectory(std::string_view source, std::string_view target);

namespace internal {

// The two file-system steps of a move that tests make fail on demand (another device, a
// busy volume, a removal that stops midway). Each gives an errno, 0 on success; an empty
// function keeps the real system call.
struct DirectoryMoveHooks {
  std::function<int(const std::string& source, const std::string& target)> rename;
  std::function<int(const std::string& path)> remove_all;
};

// Removes a directory tree the way a move removes its source: through a root on the
// parent, so links inside are removed, never followed. Honours the remove_all hook.
[[nodiscard]] Error RemoveDirectoryTree(const std::string& path);

// RemoveAll of rel below root, or the remove_all hook with root joined to rel.
[[nodiscard]] Error RemoveBelowRoot(const ConfinedRoot& root, const std::string& rel);

// Installs hooks for every move and removal in this process while it lives.
class ScopedDirectoryMoveHooksForTesting {
 public:
  explicit ScopedDirectoryMoveHooksForTesting(DirectoryMoveHooks hooks);
  ~ScopedDirectoryMoveHooksForTesting();
  ScopedDirectoryMoveHooksForTesting(const ScopedDirectoryMoveHooksForTesting&) = delete;
  ScopedDirectoryMoveHooksForTesting& operator=(const ScopedDirectoryMoveHooksForTesting&) = delete;

 private:
  DirectoryMoveHooks previous_;
};

}  // namespace internal
}  // namespace pluvo::service::projects
