// Workspace: the runtime directory, the private tree in which the runtime library keeps its
// state database, installed projects, project data, engines, caches and temporary files.
// Open creates the tree and holds an exclusive lock on state/runtime.lock until Close, so
// exactly one user (one process, and one Open within it) works in the tree at a time.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<workspace::Workspace> ws,
//                          workspace::Workspace::Open(runtime_dir, ""));
//   PLUVO_ASSIGN_OR_RETURN(std::string root, ws->Resolve(row.relative_dir));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::runtime::workspace {

// "runtime workspace is already in use": another Open holds the lock.
const Error& ErrInUse();

// root joined with the stored relative path; fails with "stored path must be relative" or
// "stored path escapes its workspace root". Symbolic links are not resolved here.
[[nodiscard]] Result<std::string> ResolveBelow(std::string_view root, std::string_view stored);

class Workspace {
 public:
  // cache_dir empty: root/cache. A missing .gitignore is written (and synced) before Open
  // returns, or with gitignore_beside on a thread of its own, so that the caller can build
  // the state database meanwhile and learn the write's outcome from AwaitGitignore.
  [[nodiscard]] static Result<std::unique_ptr<Workspace>> Open(std::string_view dir,
                                                               std::string_view cache_dir,
                                                               bool gitignore_beside = false);
  ~Workspace() = default;  // waits for the .gitignore, releases the lock when still held
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Absolute, canonical paths.
  const std::string& root() const { return root_; }
  const std::string& state() const { return state_; }
  const std::string& projects() const { return projects_; }
  const std::string& data() const { return data_; }
  const std::string& engines() const { return engines_; }
  const std::string& cache() const { return cache_; }
  const std::string& temporary() const { return temporary_; }

  // Joins only; ids satisfy the identifier rule.
  std::string ProjectRelative(std::string_view id) const;
  std::string ProjectDir(std::string_view id) const;
  std::string DataRelative(std::string_view id) const;
  std::string DataDir(std::string_view id) const;
  std::string ProjectCacheDir(std::string_view id) const;

  [[nodiscard]] Result<std::string> Resolve(std::string_view stored) const {
    return ResolveBelow(root_, stored);
  }

  // Removes the source staging directories of interrupted installations below
  // tmp/installs, except those that still hold a "previous-project" entry.
  [[nodiscard]] Error CleanSourceStaging() const;

  // Waits for the .gitignore an Open with gitignore_beside writes: the error Open would
  // have failed with, or nothing. Later calls answer the same.
  [[nodiscard]] Error AwaitGitignore();

  // Waits for the .gitignore, then releases the lock; nothing when none is held.
  [[nodiscard]] Error Close();

 private:
  Workspace() = default;

  std::string root_, state_, projects_, data_, engines_, cache_, temporary_;
  UniqueFd lock_;
  Error gitignore_err_;
  std::jthread gitignore_writer_;  // after the lock: joined before the lock is released
};

}  // namespace pluvo::runtime::workspace
