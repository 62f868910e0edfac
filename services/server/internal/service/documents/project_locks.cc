/*
 * Hands out one mutex per project id and wraps it, together with the workspace mutex, in a guard
 * that unlocks on destruction. For returns the shared_ptr that Read and Write move into their
 * ProjectLock; the map keeps just a weak_ptr, so the guard is what keeps a mutex alive. Read and
 * Write take the workspace mutex first, then the project's, and Release goes the other way.
 */
#include "services/server/internal/service/documents/project_locks.h"

#include <algorithm>
#include <utility>

namespace pluvo::service::documents {
namespace {

std::function<void(std::string_view)>& WriteHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

std::shared_ptr<std::shared_mutex> ProjectLocks::For(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(project_id);
  if (it != locks_.end()) {
    if (std::shared_ptr<std::shared_mutex> held = it->second.lock()) return held;
  }
  if (locks_.size() >= prune_at_) {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    // With 40 live entries left the next sweep waits for 80, with 10 it waits for 64, so a sweep
    // that frees little is not repeated at each new id.
    prune_at_ = std::max<size_t>(64, 2 * locks_.size());
    // The erase may have removed the expired entry that it pointed to, so the id is looked up
    // again before it is used below.
    it = locks_.find(project_id);
  }
  auto made = std::make_shared<std::shared_mutex>();
  if (it != locks_.end()) {
    it->second = made;
  } else {
    locks_.emplace(std::string(project_id), made);
  }
  return made;
}

size_t ProjectLocks::EntriesForTesting() {
  std::lock_guard lock(mu_);
  return locks_.size();
}

ProjectLock ProjectLock::Read(std::shared_mutex& workspace,
                              std::shared_ptr<std::shared_mutex> project) {
  ProjectLock out;
  out.project_ = std::move(project);
  out.workspace_shared_ = std::shared_lock(workspace);
  out.project_shared_ = std::shared_lock(*out.project_);
  return out;
}

ProjectLock ProjectLock::Write(std::shared_mutex& workspace,
                               std::shared_ptr<std::shared_mutex> project,
                               std::string_view project_id) {
  ProjectLock out;
  out.project_ = std::move(project);
  out.workspace_shared_ = std::shared_lock(workspace);
  out.project_exclusive_ = std::unique_lock(*out.project_);
  // Both locks are held here, so a hook that blocks keeps the project's other readers and writers
  // waiting.
  if (WriteHook()) WriteHook()(project_id);
  return out;
}

ProjectLock ProjectLock::Workspace(std::shared_mutex& workspace) {
  ProjectLock out;
  out.workspace_exclusive_ = std::unique_lock(workspace);
  return out;
}

// Unlocking a lock that is not owned throws, so each is checked first; a second call, such as the
// destructor's after an early Release, does nothing.
void ProjectLock::Release() {
  if (project_exclusive_.owns_lock()) project_exclusive_.unlock();
  if (project_shared_.owns_lock()) project_shared_.unlock();
  if (workspace_exclusive_.owns_lock()) workspace_exclusive_.unlock();
  if (workspace_shared_.owns_lock()) workspace_shared_.unlock();
}

namespace internal {
void SetProjectWriteHookForTesting(std::function<void(std::string_view)> hook) {
  WriteHook() = std::move(hook);
}
}  // namespace internal

}  // namespace pluvo::service::documents
