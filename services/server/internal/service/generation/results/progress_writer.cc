/*
 * Turns one cumulative progress report into a checkpoint on its task. PersistPluginProgress waits
 * for pending writes, then checks the accepting flag, the stored task, the live run and the
 * report's own counts, in that order. It then builds a checkpoint with one fingerprint per asset
 * and, if the task already holds one, reconciles the two so that earlier assets keep their stored
 * form. Archiving and notification come after the save and cannot turn its success into an error.
 */
#include "services/server/internal/service/generation/results/progress_writer.h"

#include <utility>
#include <vector>

#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::results {
namespace {

// Two assets with completed 2 and total 4 pass; completed 3 with two assets fails the count, and
// total 1 fails because it is below completed.
bool ValidUpdate(const PluginProgressReport& report) {
  const generationengine::ProgressUpdate& update = report.update;
  return update.response.model == report.route_model &&
         update.completed == static_cast<int64_t>(update.response.assets.size()) &&
         update.completed > 0 && update.total >= update.completed &&
         update.total <= kMaxProgressTotal;
}

Result<Checkpoint> CheckpointOf(const PluginProgressReport& report) {
  Checkpoint checkpoint{.version = kCheckpointVersion,
                        .execution_id = report.execution_id,
                        .response = report.update.response,
                        .progress = Progress{.total = report.update.total}};
  for (const generationengine::Asset& asset : checkpoint.response.assets) {
    // Fingerprints describe the assets as reported, so they are taken before KeepReportedAssets
    // swaps in stored copies. Taken later, they would describe a rewritten URL and the next report
    // would not match. sources[i] belongs to assets[i].
    PLUVO_ASSIGN_OR_RETURN(std::string source, AssetFingerprint(asset));
    checkpoint.progress->sources.push_back(std::move(source));
  }
  return checkpoint;
}

// The stored checkpoint must describe the same run, and every image it holds must come back
// unchanged; the new checkpoint keeps what saving already did to those images.
Error KeepReportedAssets(const tasks::GenerationTaskRecord& task, Checkpoint& checkpoint) {
  PLUVO_ASSIGN_OR_RETURN(Checkpoint stored, ReadCheckpoint(task));
  const generationengine::Response& before = stored.response;
  // The has_value test must come first, as the total is read through the optional. A report with
  // as many assets as before is accepted; only a shorter one is refused, which also keeps the
  // indexing below in range.
  if (!stored.progress.has_value() || stored.progress->total != checkpoint.progress->total ||
      before.id != checkpoint.response.id || before.model != checkpoint.response.model ||
      checkpoint.response.assets.size() < before.assets.size()) {
    return ErrProgressIdentityChanged();
  }
  const std::vector<std::string>& sources = stored.progress->sources;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (checkpoint.progress->sources[i] != sources[i]) return ErrProgressReplacedAsset();
    checkpoint.response.assets[i] = before.assets[i];
  }
  return Error();
}

}  // namespace

const Error& ErrProgressAfterFinalResponse() {
  static const Error err = Sentinel("generation already returned its final response");
  return err;
}

const Error& ErrProgressTaskClosed() {
  static const Error err = Sentinel("generation task no longer accepts progress");
  return err;
}

const Error& ErrProgressRunGone() {
  static const Error err = Sentinel("generation execution is no longer active");
  return err;
}

const Error& ErrInvalidProgress() {
  static const Error err = Sentinel("invalid generation progress");
  return err;
}

const Error& ErrProgressIdentityChanged() {
  static const Error err = Sentinel("generation progress identity or total changed");
  return err;
}

const Error& ErrProgressReplacedAsset() {
  static const Error err = Sentinel("generation progress replaced an existing asset");
  return err;
}

Error PersistPluginProgress(const Context& ctx, PluginProgressHost& host,
                            const PluginProgressReport& report) {
  PLUVO_TRY(host.WaitTaskWrite(ctx, report.task_id));
  PLUVO_TRY(ctx.Err());
  // Checked after the wait, since the run may get its final response meanwhile. A null flag counts
  // as closed.
  if (report.accepting == nullptr || !report.accepting->load()) {
    return ErrProgressAfterFinalResponse();
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<tasks::GenerationTaskRecord> task,
                         host.ReadTask(report.task_id));
  // A task restarted as run-2 is active again, so the id comparison is what stops a late report
  // from run-1.
  if (!task.has_value() || !tasks::IsActiveGenerationStatus(task->status) ||
      tasks::ExecutionID(*task) != report.execution_id) {
    return ErrProgressTaskClosed();
  }
  if (!host.SyncRunAlive(report.execution_id)) return ErrProgressRunGone();
  if (!ValidUpdate(report)) return ErrInvalidProgress();

  PLUVO_ASSIGN_OR_RETURN(Checkpoint checkpoint, CheckpointOf(report));
  PLUVO_TRY(ValidateProgress(*task, checkpoint));
  if (HasCheckpoint(*task)) PLUVO_TRY(KeepReportedAssets(*task, checkpoint));

  PLUVO_ASSIGN_OR_RETURN(tasks::GenerationTaskRecord written,
                         host.SaveCheckpoint(*task, checkpoint));
  host.ArchiveResult(ctx, written);
  // Read again because archiving may have changed the row. If this read fails or finds nothing,
  // only the notification is skipped; the checkpoint is already stored.
  Result<std::optional<tasks::GenerationTaskRecord>> after = host.ReadTask(report.task_id);
  if (after.ok() && after->has_value()) host.SyncNotification(**after);
  return Error();
}

}  // namespace pluvo::service::generation::results
