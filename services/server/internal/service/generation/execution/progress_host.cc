#include "services/server/internal/service/generation/execution/progress_host.h"

namespace pluvo::service::generation::execution {

Error CoordinatorProgressHost::WaitTaskWrite(const Context& ctx, const std::string& task_id) {
  if (view_.WaitPluginTaskWriteLocked(lock_, ctx, task_id)) return Error();
  return ctx.Err();
}

Result<std::optional<tasks::GenerationTaskRecord>> CoordinatorProgressHost::ReadTask(
    const std::string& task_id) {
  if (!view_.store()) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(auto read, view_.store()->Get(task_id));
  if (!read.second) return std::optional<tasks::GenerationTaskRecord>();
  return std::optional<tasks::GenerationTaskRecord>(std::move(read.first));
}

bool CoordinatorProgressHost::SyncRunAlive(const std::string& execution_id) {
  return view_.state().sync_runs.contains(execution_id);
}

Result<tasks::GenerationTaskRecord> CoordinatorProgressHost::SaveCheckpoint(
    const tasks::GenerationTaskRecord& task, const results::Checkpoint& checkpoint) {
  return view_.SavePluginResultCheckpointLocked(lock_, task, checkpoint, task);
}

void CoordinatorProgressHost::ArchiveResult(const Context& ctx,
                                            const tasks::GenerationTaskRecord& task) {
  view_.ArchivePluginResultLocked(lock_, ctx, task);
}

void CoordinatorProgressHost::SyncNotification(const tasks::GenerationTaskRecord& task) {
  // The notification service writes rows of its own: like every other notice of the
  // coordinator it is sent with the lock released, so other requests do not wait for it.
  lock_.unlock();
  view_.SyncNotification(task);
  lock_.lock();
}

}  // namespace pluvo::service::generation::execution
