// The coordinator as the host of the progress writer of synchronous image runs: each call
// is entered and left with the coordinator's lock held, through the view that owns the task;
// the notice of a task is sent with the lock released.
//
//   GenerationCoordinator::Lock lock(view.state().mu);
//   CoordinatorProgressHost host(view, lock);
//   return results::PersistPluginProgress(ctx, host, report);
#pragma once

#include <optional>
#include <string>

#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/results/progress_writer.h"

namespace pluvo::service::generation::execution {

class CoordinatorProgressHost final : public results::PluginProgressHost {
 public:
  // lock holds view.state().mu for as long as the host is used.
  CoordinatorProgressHost(const GenerationCoordinator& view, GenerationCoordinator::Lock& lock)
      : view_(view), lock_(lock) {}

  Error WaitTaskWrite(const Context& ctx, const std::string& task_id) override;
  Result<std::optional<tasks::GenerationTaskRecord>> ReadTask(const std::string& task_id) override;
  bool SyncRunAlive(const std::string& execution_id) override;
  Result<tasks::GenerationTaskRecord> SaveCheckpoint(
      const tasks::GenerationTaskRecord& task, const results::Checkpoint& checkpoint) override;
  void ArchiveResult(const Context& ctx, const tasks::GenerationTaskRecord& task) override;
  void SyncNotification(const tasks::GenerationTaskRecord& task) override;

 private:
  const GenerationCoordinator& view_;
  GenerationCoordinator::Lock& lock_;
};

}  // namespace pluvo::service::generation::execution
