// The locks of the document work of a workspace. Work within one database project holds the
// workspace lock shared and that project's own lock, exclusively to write and shared to read,
// so two writes of one project never interleave while the projects do not wait for each
// other; work that spans projects (the project services' writes, loads of older projects and
// of the workspace scope) holds the workspace lock exclusively and so excludes all of it.
// The workspace lock is always taken first.
//
//   ProjectLock lock = ProjectLock::Write(workspace_lock, locks.For(id), id);
//   ... read, check and store the project's rows ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace pluvo::service::documents {

// One lock per project id, alive while someone holds or waits for it, so ids that name no
// project leave nothing behind. Thread-safe.
class ProjectLocks {
 public:
  std::shared_ptr<std::shared_mutex> For(std::string_view project_id);
  size_t EntriesForTesting();

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::shared_mutex>, std::less<>> locks_;
  size_t prune_at_ = 64;  // entries at which the released ones are dropped
};

// What one operation holds, released in the reverse order of taking.
class ProjectLock {
 public:
  // The workspace shared, then the project's lock shared.
  static ProjectLock Read(std::shared_mutex& workspace, std::shared_ptr<std::shared_mutex> project);
  // The workspace shared, then the project's lock exclusively.
  static ProjectLock Write(std::shared_mutex& workspace, std::shared_ptr<std::shared_mutex> project,
                           std::string_view project_id);
  // The workspace exclusively.
  static ProjectLock Workspace(std::shared_mutex& workspace);

  ProjectLock(ProjectLock&&) = default;
  ProjectLock& operator=(ProjectLock&&) = default;
  ~ProjectLock() { Release(); }

  void Release();

 private:
  ProjectLock() = default;

  std::shared_ptr<std::shared_mutex> project_;  // outlives the locks below
  std::shared_lock<std::shared_mutex> workspace_shared_;
  std::unique_lock<std::shared_mutex> workspace_exclusive_;
  std::shared_lock<std::shared_mutex> project_shared_;
  std::unique_lock<std::shared_mutex> project_exclusive_;
};

namespace internal {
// A seam for tests of the locking: the hook runs with the project id each time a project's
// lock has just been taken exclusively, so a test can hold a write at a known point. Not
// thread-safe; set it before the writes start and clear it after (nullptr).
void SetProjectWriteHookForTesting(std::function<void(std::string_view)> hook);
}  // namespace internal

}  // namespace pluvo::service::documents
