// The progress receiver of a synchronous image run: each report of the images produced so
// far becomes a result checkpoint on the task, and the images are saved into the media
// library at once, so they survive a crash of the run and show while the rest is generated.
//
// The checks and the checkpoint live here; the execution coordinator supplies its task
// state through PluginProgressHost, holding its task lock around the whole call:
//
//   std::unique_lock lock(state.mu);
//   CoordinatorProgressHost host(*this, lock);   // implements PluginProgressHost
//   return PersistPluginProgress(ctx, host, {task_id, execution_id, model, &accepting, update});
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::results {

// "generation already returned its final response"
const Error& ErrProgressAfterFinalResponse();
// "generation task no longer accepts progress": gone, settled (a cancel included) or
// restarted under another execution.
const Error& ErrProgressTaskClosed();
// "generation execution is no longer active"
const Error& ErrProgressRunGone();
// "invalid generation progress"
const Error& ErrInvalidProgress();
// "generation progress identity or total changed"
const Error& ErrProgressIdentityChanged();
// "generation progress replaced an existing asset"
const Error& ErrProgressReplacedAsset();

// What the progress writer needs of the coordinator. Every call is made with the
// coordinator's task lock held; an implementation may release it only while it waits or
// writes, as its Locked operations do.
class PluginProgressHost {
 public:
  virtual ~PluginProgressHost() = default;
  // Waits until no write or mutation of the task is in flight; the context's error when it
  // ends first.
  [[nodiscard]] virtual Error WaitTaskWrite(const Context& ctx, const std::string& task_id) = 0;
  // The stored task, or none when it does not exist.
  [[nodiscard]] virtual Result<std::optional<tasks::GenerationTaskRecord>> ReadTask(
      const std::string& task_id) = 0;
  // A synchronous run is registered under the execution id.
  [[nodiscard]] virtual bool SyncRunAlive(const std::string& execution_id) = 0;
  // Writes the checkpoint on the task (the task as read is also the observed state) and
  // returns the written task.
  [[nodiscard]] virtual Result<tasks::GenerationTaskRecord> SaveCheckpoint(
      const tasks::GenerationTaskRecord& task, const Checkpoint& checkpoint) = 0;
  // Saves the checkpoint's assets into the media library; the outcome is the archive's own.
  virtual void ArchiveResult(const Context& ctx, const tasks::GenerationTaskRecord& task) = 0;
  // Tells the notification service about the task, when there is one.
  virtual void SyncNotification(const tasks::GenerationTaskRecord& task) = 0;
};

struct PluginProgressReport {
  std::string task_id;
  std::string execution_id;
  std::string route_model;
  // True until the run has its final response; the run clears it then.
  const std::atomic<bool>* accepting = nullptr;
  generationengine::ProgressUpdate update;
};

// Checks the report against the task and the checkpoint it already holds, writes the new
// checkpoint and saves its images. Nothing is written when an error is returned; the run
// hands the error back to the provider call that reported.
[[nodiscard]] Error PersistPluginProgress(const Context& ctx, PluginProgressHost& host,
                                          const PluginProgressReport& report);

}  // namespace pluvo::service::generation::results
