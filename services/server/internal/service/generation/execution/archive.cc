// Archiving: the assets of a checkpointed result saved into the media library one at a time
// with the coordinator's lock released, the checkpoint rewritten after each saved asset, and
// the final turn written (and the checkpoint removed) only once every asset is saved. One
// archive per task runs at a time; an asset that fails to save, or a write that a later pass
// may get through, leaves the checkpoint for the next projection or retry, which skips the
// assets already saved. A write the task store refuses for good fails the task instead.
#include <chrono>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/execution/root_tie.h"
#include "services/server/internal/service/generation/results/asset_cache.h"
#include "services/server/internal/service/generation/results/asset_store.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/results/save_options.h"
#include "services/server/internal/service/generation/results/saved_assets.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace dg = domain::generationrecords;
using generationengine::Asset;
using generationengine::Response;

// These limits hold for one asset, not for the whole archive: three images and one video may spend
// up to 3 * 30 + 120 = 210 seconds in saves.
constexpr auto kAssetSaveLimit = std::chrono::seconds(30);
constexpr auto kVideoSaveLimit = std::chrono::seconds(120);

// The stored task as the archive may go on with it: still active under the checkpoint's
// execution, with a readable checkpoint.
struct ArchiveRow {
  GenerationTaskRecord task;
  results::Checkpoint checkpoint;
};

// Gives no value for a failed read, a missing or ended task, another execution or an unreadable
// checkpoint. Callers do not tell these apart: in each case they stop and write nothing. It has to
// be called again whenever the lock was released, since the row may have changed.
std::optional<ArchiveRow> ReadArchiveRow(const tasks::Service& store, const std::string& task_id,
                                         const std::string& execution_id) {
  Result<std::pair<GenerationTaskRecord, bool>> read = store.Get(task_id);
  if (!read.ok() || !read->second) return std::nullopt;
  GenerationTaskRecord& task = read->first;
  // A task may have gone on to another execution while the lock was free; assets of the old one
  // must not be written into it.
  if (!tasks::IsActiveGenerationStatus(task.status) || tasks::ExecutionID(task) != execution_id) {
    return std::nullopt;
  }
  Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(task);
  if (!checkpoint.ok()) return std::nullopt;
  return ArchiveRow{std::move(task), std::move(checkpoint).value()};
}

Error ArchiveRetryError(std::string_view kind, const Error& err) {
  return dg::WrapError(kind, err);
}

}  // namespace

// Entered and left with the lock held, though the lock is released during saves and may be
// released during writes. A progress checkpoint whose run is gone is first turned into a final
// one, then the archive is registered, the assets are saved, and the turn is written if nothing is
// left to save.
void GenerationCoordinator::ArchivePluginResultLocked(Lock& lock, const Context& ctx,
                                                      const GenerationTaskRecord& task) const {
  auto [task_ctx, view] = TaskContext(ctx, task);
  // A task of another account is passed on with the same lock before anything is read or
  // registered here, so the work is done by the view of the task's own account.
  if (view.account_id_ != account_id_) {
    view.ArchivePluginResultLocked(lock, ctx, task);
    return;
  }
  // A second call for a task whose archive is running returns at once. Callers that need the
  // outcome use WaitPluginArchiveLocked first.
  if (!store_ || state_->closing || state_->archives.contains(task.id)) return;

  Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(task);
  if (!checkpoint.ok()) {
    // Only the message and the error code change in the copy. The unreadable checkpoint stays in
    // the record, as the message asks the user to keep it.
    GenerationTaskRecord marked = task;
    marked.message = "生成结果的恢复记录无法读取，已停止保存；请保留记录并检查数据，不要重复生成。";
    marked.error_code = std::string(kErrorCodePluginResultInvalid);
    (void)WriteObservedPluginTaskLocked(lock, state_->root, /*finishing=*/false, task, marked);
    return;
  }
  GenerationTaskRecord current = task;
  if (checkpoint->progress && !SyncRunAliveLocked(tasks::ExecutionID(task))) {
    // The run that reported these images is gone: what it reported is the result.
    results::Checkpoint interrupted{
        .version = results::kCheckpointVersion,
        .execution_id = checkpoint->execution_id,
        .response = results::InterruptedProgress(
            "生成进程已中断，已保留收到的图片；剩余生成未自动重试。", *checkpoint)};
    Result<GenerationTaskRecord> saved =
        SavePluginResultCheckpointLocked(lock, task, interrupted, task);
    if (!saved.ok()) {
      // No archive is registered yet, so there is nothing to undo. A failure that may pass leaves
      // the old checkpoint for another attempt; one that will not pass fails the task.
      if (!ResultWriteMayRecover(saved.error())) {
        FailPluginResultLocked(lock, task, "archive",
                               Errorf("生成结果无法保存: %w", saved.error()));
      }
      return;
    }
    current = std::move(saved).value();
    *checkpoint = std::move(interrupted);
    // The write released the lock: another archive may have begun meanwhile.
    if (state_->closing || state_->archives.contains(task.id)) return;
  }

  // The entry in archives lets others cancel this archive or wait for its end. The cancel is tied
  // to the coordinator's root as well, and jobs counts the archive until Unregister takes it off
  // again.
  auto [archive_ctx, cancel_archive] = WithCancel(task_ctx);
  OneShot done;
  state_->archives[task.id] = PluginArchiveOperation{.cancel = cancel_archive, .done = done};
  state_->jobs.Add();
  internal::RootTie tie(state_->root, cancel_archive);
  // Runs with the lock held: every way out of this function holds it.
  struct Unregister {
    CoordinatorState& state;
    std::string task_id;
    OneShot done;
    CancelFunc cancel;
    ~Unregister() {
      // As the lock is held here, a waiter woken by done can only look at the map once the entry
      // is gone, and does not wait for the same archive twice.
      state.archives.erase(task_id);
      done.Fire();
      state.jobs.Done();
      cancel();
    }
  } unregister{*state_, task.id, done, cancel_archive};

  // False means that the archive was cancelled, the row is no longer this execution's, or a
  // checkpoint could not be written; in none of these may the turn be finished.
  if (!SaveArchiveAssetsLocked(lock, archive_ctx, current, *checkpoint)) return;
  // A live run delivers the final result itself; unsaved assets wait for the next pass.
  if (checkpoint->progress || results::NeedsAssetCacheRetry(checkpoint->response)) return;
  FinishArchiveLocked(lock, archive_ctx, task.id, checkpoint->execution_id);
}

// Returns true when the walk reached the end, not when every asset was saved, so the caller must
// still look for unsaved ones. Both task and checkpoint are replaced by the newest stored state on
// the way.
bool GenerationCoordinator::SaveArchiveAssetsLocked(Lock& lock, const Context& ctx,
                                                    GenerationTaskRecord& task,
                                                    results::Checkpoint& checkpoint) const {
  // This has to be a copy: checkpoint is replaced inside the loop, while asset must keep naming
  // what was handed to the save.
  const Response walked = checkpoint.response;
  const std::string execution_id = checkpoint.execution_id;
  for (size_t i = 0; i < walked.assets.size(); ++i) {
    if (ctx.Done()) return false;
    const Asset& asset = walked.assets[i];
    // Skipping local URLs is what makes a later pass resume: with the first of three assets saved,
    // it starts work at the second.
    if (results::IsLocalMediaAssetURL(asset.url)) continue;

    // The position joins the response id: the cache key of a one-asset response would
    // otherwise be the same for identical inline images at different positions, and the
    // library refuses the second save under the first one's operation id.
    Response one{.id = Sprintf("%s#%d", walked.id, i), .model = walked.model, .assets = {asset}};
    media::MediaAssetSaveOptions options = results::MediaSaveOptionsWithTitle(
        ProjectIDForTask(task), task.conversation_id, task.section_id,
        tasks::GenerationAssetTitleFromTask(task));
    // Names count from one, unlike the position in the response id: the first asset gets the id
    // suffix #0 and the name 生成素材-1.
    if (options.filename.empty()) options.filename = Sprintf("生成素材-%d", i + 1);
    results::Cache cache{
        .store = media_assets_ ? std::make_shared<results::MediaLibraryAssetStore>(*media_assets_)
                               : nullptr,
        .artifacts = artifacts_};
    // The timeout is derived from the archive's context, so cancelling the archive also ends a
    // save that is under way.
    auto [save_ctx, cancel_save] =
        WithTimeout(ctx, asset.kind == "video" ? kVideoSaveLimit : kAssetSaveLimit);
    // A save may take minutes, and other tasks need the lock meanwhile. Everything read from the
    // store before this point counts as stale afterwards.
    lock.unlock();
    Response saved = cache.StoreResponse(save_ctx, std::move(one), options);
    cancel_save();
    lock.lock();

    // Another write of this task may be in progress after the lock is taken back; reading before
    // it ends could bring its old state back with the next checkpoint.
    if (ctx.Done() || !WaitPluginTaskWriteLocked(lock, ctx, task.id)) return false;
    std::optional<ArchiveRow> row = ReadArchiveRow(*store_, task.id, execution_id);
    // The size check protects the index below, as the stored checkpoint may by now hold fewer
    // assets.
    if (!row || row->checkpoint.response.assets.size() <= i) return false;
    const Asset& stored = row->checkpoint.response.assets[i];
    const bool stored_saved = results::IsLocalMediaAssetURL(stored.url);
    // The slot must still hold the asset that was sent to the save, or a local copy of it.
    // Anything else means that the checkpoint was replaced, and writing by position would put this
    // file in place of a different asset.
    if (!stored_saved && !(stored == asset)) return false;
    // The reference stored is used again after these moves. That works because moving a vector
    // hands over its buffer, so the element stays where it is.
    task = std::move(row->task);
    checkpoint = std::move(row->checkpoint);
    // A failed save is logged by the cache and retried on a later pass.
    if (results::NeedsAssetCacheRetry(saved) || stored_saved || saved.assets[0] == stored) {
      // One failed save does not hold up the rest: if the second of three fails, the first and
      // third are still saved and only the second waits for a later pass.
      continue;
    }
    checkpoint.response.assets[i] = saved.assets[0];
    // Writing after each asset keeps the loss small: if the process ends during the third save,
    // the first two are already recorded as local.
    Result<GenerationTaskRecord> written =
        SavePluginResultCheckpointLocked(lock, task, checkpoint, task);
    if (!written.ok()) {
      Log().Error("plugin archive checkpoint could not be saved",
                  {{"task_id", task.id}, {"error", written.error()}});
      if (!ResultWriteMayRecover(written.error())) {
        FailPluginResultLocked(lock, task, "archive",
                               Errorf("生成结果无法保存: %w", written.error()));
      }
      return false;
    }
    // The next round must build on the record as it was just written.
    task = std::move(written).value();
  }
  return true;
}

// Takes ids instead of a record because it may wait for another write first and has to read the
// row after that wait.
void GenerationCoordinator::FinishArchiveLocked(Lock& lock, const Context& ctx,
                                                const std::string& task_id,
                                                const std::string& execution_id) const {
  if (!WaitPluginTaskWriteLocked(lock, ctx, task_id)) return;
  std::optional<ArchiveRow> row = ReadArchiveRow(*store_, task_id, execution_id);
  // The caller has checked the same two conditions, but on its own copy; the row read here may be
  // newer and must meet them too.
  if (!row || row->checkpoint.progress || results::NeedsAssetCacheRetry(row->checkpoint.response)) {
    return;
  }
  Response final = row->checkpoint.response;
  // Warnings left by earlier failed saves no longer hold once every asset is local, so they must
  // not reach the final turn.
  final.metadata.erase(std::string(results::kMetaAssetCacheWarnings));
  // The change builds on the task it is given and not on row, so it can be applied to whatever
  // record the rewrite passes in.
  const TaskChange finish = [final](GenerationTaskRecord task) {
    dg::GenerationMessageResponse turn = results::WithAssetTitle(
        tasks::GenerationAssetTitleFromTask(task), results::FromPlugin(task.kind, final));
    turn.id = task.id;
    task = PluginTaskWithMessage(std::move(task), turn);
    // The checkpoint goes in the same write that brings in the turn, so no stored state lacks
    // both.
    task.params.erase(std::string(dg::kParamPluginResult));
    return task;
  };
  Result<Rewrite> rewritten =
      RewritePluginTaskLocked(lock, ctx, /*finishing=*/false, finish, row->task);
  if (!rewritten.ok()) {
    Log().Error("plugin archive result could not be saved",
                {{"task_id", task_id}, {"error", rewritten.error()}});
    if (!ResultWriteMayRecover(rewritten.error())) {
      FailPluginResultLocked(lock, row->task, "archive",
                             Errorf("生成结果无法保存: %w", rewritten.error()));
    }
    return;
  }
  // Without a write there is no new turn, so nobody is notified and the transcript gets no entry.
  if (!rewritten->written) return;
  const GenerationTaskRecord& written = rewritten->task;
  const dg::GenerationMessageResponse turn = TaskMessageView(written);
  // The notification, the attempt record and the transcript work on local values and need no lock.
  lock.unlock();
  SyncNotification(written);
  (void)store_->RecordAttempt(task_id, "archive", turn.status, turn.message, Error());
  if (transcripts_) {
    // The turn is already stored at this point, so the lookup uses a background context: a
    // cancelled archive must not cost the transcript its reply.
    Result<std::optional<tasks::GenerationConversationRecord>> conversation =
        store_->GetConversation(Context::Background(), written.conversation_id);
    if (conversation.ok() && conversation->has_value()) {
      transcripts_->AppendAssistant(**conversation, turn);
    }
  }
  // The caller's Unregister changes shared state on the way out and relies on the lock being held
  // again.
  lock.lock();
}

// True means that no archive of the task is running and that the caller may go on. The map is
// searched again after each wait, since another archive may have begun before the lock was taken
// back.
bool GenerationCoordinator::WaitPluginArchiveLocked(Lock& lock, const Context& ctx,
                                                    const std::string& task_id) const {
  for (auto it = state_->archives.find(task_id); it != state_->archives.end();
       it = state_->archives.find(task_id)) {
    // Copied out because the entry is erased while the lock is free, which makes the iterator
    // invalid.
    OneShot done = it->second.done;
    lock.unlock();
    (void)done.WaitOrEnd(ctx);
    lock.lock();
    if (ctx.Done() || state_->closing) return false;
  }
  // This check also serves the case in which no archive was running and the loop body never ran.
  return !ctx.Done() && !state_->closing;
}

Result<dg::GenerationMessageResponse> GenerationCoordinator::ResumePluginArchiveResponseLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task) const {
  // If the wait is cut short, the projection is skipped and the answer is the task as stored, so
  // the caller still gets its present state.
  if (WaitPluginArchiveLocked(lock, ctx, task.id)) ProjectPluginTaskLocked(lock, ctx, task.id);
  Result<std::pair<GenerationTaskRecord, bool>> current = store_->Get(task.id);
  if (!current.ok() || !current->second) {
    return ArchiveRetryError(dg::kErrorKindInternal, Errorf("保存状态暂时无法读取，请稍后查询"));
  }
  return TaskMessageView(current->first);
}

// An ArchiveRetry left at its defaults says that there is no result to archive here. With handled
// set, the turn shows how far the archive came, which may still be unfinished.
Result<GenerationCoordinator::ArchiveRetry> GenerationCoordinator::RetryArchive(
    const Context& ctx, std::string_view task_id) const {
  if (!store_) {
    return ArchiveRetryError(dg::kErrorKindInternal, Errorf("generation task service is nil"));
  }
  const std::string id = strings::TrimSpaceCopy(task_id);
  auto read = [&]() -> Result<GenerationTaskRecord> {
    Result<std::pair<GenerationTaskRecord, bool>> got = store_->Get(id);
    if (!got.ok()) return ArchiveRetryError(dg::kErrorKindInternal, got.error());
    if (!got->second) return ArchiveRetryError(dg::kErrorKindNotFound, ErrTaskMissing());
    return std::move(got)->first;
  };
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord first, read());
  // Noted before waiting for the lock: a running archive may finish in between and remove the
  // checkpoint, and the retry must still count as one of an archive.
  const bool had_checkpoint = results::HasCheckpoint(first);

  Lock lock(state_->mu);
  // When the wait is cut short the first read is the best answer there is, and it is marked as
  // handled.
  if (!WaitPluginTaskWriteLocked(lock, ctx, id)) {
    return ArchiveRetry{.turn = TaskMessageView(first), .handled = true};
  }
  if (state_->admissions.contains(id)) {
    return ArchiveRetryError(dg::kErrorKindConflict, Errorf("原任务正在确认入队，请等待操作结束"));
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task, read());
  std::optional<generationengine::ModelRoute> route = TaskRoute(task);
  if (!route) return ArchiveRetry{};
  bool archive = had_checkpoint || results::HasCheckpoint(task);
  // An active asynchronous task may have a finished result that was never checkpointed, so its
  // execution is asked. One that completed with a result is archived; one still running is not.
  if (!archive && tasks::IsActiveGenerationStatus(task.status) && route->async &&
      !tasks::ExecutionID(task).empty()) {
    Result<generationengine::tasks::Task> execution = ReadPluginExecutionLocked(lock, ctx, task);
    if (!execution.ok()) {
      const Error& err = execution.error();
      // The order of the checks matters: a missing task is reported as such even during shutdown,
      // and shutdown comes before the caller's own timeout. Conflict remains for everything else.
      std::string_view kind = dg::kErrorKindConflict;
      if (Is(err, ErrTaskMissing())) {
        kind = dg::kErrorKindNotFound;
      } else if (state_->closing || state_->root.Done()) {
        kind = dg::kErrorKindUnavailable;
      } else if (ctx.Done()) {
        kind = dg::kErrorKindTimeout;
      }
      return ArchiveRetryError(kind, err);
    }
    archive = execution->status == generationengine::tasks::kStatusCompleted &&
              execution->result.has_value();
  }
  if (!archive) return ArchiveRetry{};
  if (WaitPluginArchiveLocked(lock, ctx, id)) ProjectPluginTaskLocked(lock, ctx, id);
  // Read again because the projection may have changed the task; the earlier record would show the
  // state before the retry.
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord after, read());
  return ArchiveRetry{.turn = TaskMessageView(after), .handled = true};
}

}  // namespace pluvo::service::generation::execution
