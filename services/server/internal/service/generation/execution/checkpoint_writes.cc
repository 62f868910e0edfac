// Result checkpoint writes: a completed (or partial) result stored in the task parameters
// with the turn the task shows meanwhile, so that a restart or a failed save resumes from
// it instead of generating again. A write that loses a race is retried on top of the newer
// row only while that row still holds the same checkpoint. Before that the result is made
// keepable: bounded text, inline content moved into the artifact store. A result that cannot
// be kept or written for a reason of its own ends its task as failed, rather than leaving
// it to be saved again and again.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/progress_message.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/results/failure_details.h"
#include "services/server/internal/service/generation/results/inline_content.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/saved_assets.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace dg = domain::generationrecords;

// Picks the text a task shows while its result is being saved. A kind other than audio, image or
// video, a blank one included, gets the neutral wording of the last line.
std::string SavingMessage(std::string_view kind) {
  const std::string_view trimmed = strings::TrimSpace(kind);
  if (trimmed == "audio") return "音频已生成，正在保存到本地素材库，保存完成后会自动显示。";
  if (trimmed == "image") return "图片已生成，正在保存到本地素材库，保存完成后会自动显示。";
  if (trimmed == "video") return "视频已生成，正在保存到本地素材库，保存完成后会自动显示。";
  return "内容已生成，正在保存到本地素材库，保存完成后会自动显示。";
}

// The asset's slot: its own slot number from 1 up, else its place in the list.
int64_t SlotKey(int64_t slot_index, size_t position) {
  return slot_index >= 1 ? slot_index : static_cast<int64_t>(position);
}

// The id by which two assets are recognised as the same library item: the asset's own id, or the
// one read from its URL when that is blank. Empty means neither gave one, and callers must not
// match on it.
std::string LibraryIdentity(std::string_view asset_id, std::string_view url) {
  std::string id = strings::TrimSpaceCopy(asset_id);
  if (!id.empty()) return id;
  return strings::TrimSpaceCopy(inputs::LibraryAssetIDFromURL(url));
}

// Both absent count as equal.
std::string StoredCheckpointText(const GenerationTaskRecord& task) {
  auto it = task.params.find(std::string(dg::kParamPluginResult));
  return it == task.params.end() ? std::string() : it->second.get().dump();
}

// One shared instance, so that ResultWriteMayRecover can recognise the error the checkpoint write
// returns.
const Error& ErrTaskInactive() {
  static const Error err = Sentinel("generation task is no longer active");
  return err;
}

}  // namespace

// Tells a write that failed because something around it moved (the row, the conversation, the
// coordinator closing, a context ending, a retryable transaction) from one that failed because of
// the result itself. An error added to the write path counts as the second kind unless it is
// listed here.
bool ResultWriteMayRecover(const Error& err) {
  for (const Error& moved :
       {tasks::ErrTaskChangedDuringPreparation(), ErrTaskInactive(), ErrTaskMissing(),
        ErrConversationChanged(), ErrClosing(), ErrCanceled(), ErrDeadlineExceeded()}) {
    if (Is(err, moved)) return true;
  }
  return repository::IsRetryableTransactionError(err);
}

std::string GenerationProgressMessage(int64_t produced, int64_t total) {
  // Without a known total or a first image there is no count to show, so the general running text
  // is used.
  if (produced <= 0 || total <= 0) return "生成请求正在服务器上运行，可以安全刷新页面。";
  // Keeps the count within the total: 5 produced of 4 reads as 4/4 and takes the saving text,
  // while 3 of 4 says the rest is still being generated.
  produced = std::min(produced, total);
  if (produced == total) return Sprintf("已生成 %d/%d 张，正在保存结果。", produced, total);
  return Sprintf("已生成 %d/%d 张，剩余继续生成中。", produced, total);
}

// Puts the turn on the task without losing the selection already on the row. An asset of the turn
// takes over the selected flag only if the row has the same library item in the same slot.
GenerationTaskRecord PluginTaskWithMessage(GenerationTaskRecord task,
                                           const dg::GenerationMessageResponse& turn) {
  // Holds pointers into task.assets, so it may be used only until the task is moved at the end. If
  // two assets share a key, emplace keeps the first.
  std::map<int64_t, const tasks::GenerationAsset*> current;
  for (size_t i = 0; i < task.assets.size(); ++i) {
    current.emplace(SlotKey(task.assets[i].slot_index, i), &task.assets[i]);
  }
  // Works on a copy, since the checkpoint write applies the same turn again on each retry.
  dg::GenerationMessageResponse copied = turn;
  for (size_t i = 0; i < copied.assets.size(); ++i) {
    dg::GenerationAsset& asset = copied.assets[i];
    const std::string identity = LibraryIdentity(asset.asset_id, asset.url);
    if (identity.empty()) continue;
    auto it = current.find(SlotKey(asset.slot_index, i));
    if (it == current.end()) continue;
    if (LibraryIdentity(it->second->asset_id, it->second->url) == identity) {
      asset.selected = it->second->selected;
    }
  }
  return TaskWithMessage(std::move(task), copied);
}

// Stores a final result: the checkpoint has no progress, and the given task serves both as the row
// to write and as the row expected in the store.
Result<GenerationTaskRecord> GenerationCoordinator::CheckpointPluginResultLocked(
    Lock& lock, const GenerationTaskRecord& task,
    const generationengine::Response& response) const {
  return SavePluginResultCheckpointLocked(
      lock, task,
      results::Checkpoint{.version = results::kCheckpointVersion,
                          .execution_id = tasks::ExecutionID(task),
                          .response = response},
      task);
}

// Writes the checkpoint in at most three attempts. The task is what gets written, the observed
// task is what the store is expected to hold; they may differ, for instance by a provider task id
// that is only now being recorded.
Result<GenerationTaskRecord> GenerationCoordinator::SavePluginResultCheckpointLocked(
    Lock& lock, GenerationTaskRecord task, const results::Checkpoint& checkpoint,
    const GenerationTaskRecord& observed_task) const {
  if (!store_) return Errorf("generation task service is nil");
  dg::GenerationMessageResponse turn =
      results::FromPlugin(task.kind, results::ForAssetCacheRetry(checkpoint.response));
  turn.id = task.id;
  turn.message = SavingMessage(task.kind);
  // A partial result leaves the turn running and shows a count: 2 assets of a total of 4 gives
  // 2/4.
  if (checkpoint.progress) {
    turn.status = "running";
    turn.message = GenerationProgressMessage(
        static_cast<int64_t>(checkpoint.response.assets.size()), checkpoint.progress->total);
    if (results::NeedsAssetCacheRetry(checkpoint.response)) turn.message += " 部分图片正在保存。";
  }
  // Built once ahead of the loop, so a failure here returns before any write and each attempt
  // stores the same value.
  PLUVO_ASSIGN_OR_RETURN(json::Value stored, results::CheckpointValue(checkpoint));
  // Remembered apart from the task, because a retry replaces the task with the row read back.
  const std::string writing_receipt = task.provider_task_id;
  GenerationTaskRecord observed = observed_task;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The snapshot is made anew per attempt, as the observed row changes after a lost race.
    PLUVO_ASSIGN_OR_RETURN(Context snapshot,
                           tasks::Service::WithWriteSnapshot(Context::Background(), observed));
    GenerationTaskRecord next = task;
    next.params[std::string(dg::kParamPluginResult)] = stored;
    next = PluginTaskWithMessage(std::move(next), turn);
    PLUVO_ASSIGN_OR_RETURN(bool written, WritePluginTaskLocked(lock, snapshot, /*observed=*/true,
                                                               /*finishing=*/true, next));
    if (written) return next;

    // Nothing was written and no error came back, so the newer row decides whether another attempt
    // is allowed.
    PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task.id));
    auto& [row, found] = current;
    if (!found || !tasks::IsActiveGenerationStatus(row.status) ||
        tasks::ExecutionID(row) != checkpoint.execution_id) {
      return ErrTaskInactive();
    }
    // Another checkpoint has been stored meanwhile; writing on would replace it with this one.
    if (StoredCheckpointText(row) != StoredCheckpointText(observed)) {
      return tasks::ErrTaskChangedDuringPreparation();
    }
    // The receipt may be unchanged or already the one being written. With "" observed and "r1"
    // being written, a row holding "" or "r1" goes on and one holding "r2" stops.
    if (row.provider_task_id != observed.provider_task_id &&
        row.provider_task_id != writing_receipt) {
      return tasks::ErrTaskChangedDuringPreparation();
    }
    // The newer row becomes both the expectation and the base of the next attempt, which keeps its
    // other changes. The receipt is put back because the row may not have it yet.
    observed = row;
    task = std::move(row);
    if (!writing_receipt.empty()) task.provider_task_id = writing_receipt;
  }
  return tasks::ErrTaskChangedDuringPreparation();
}

// Text of exactly the limit passes; the size counts bytes, not characters. With no artifact store
// the response is returned as it came, inline content included.
Result<generationengine::Response> GenerationCoordinator::KeepableResult(
    const Context& ctx, const std::string& execution_id,
    generationengine::Response response) const {
  if (response.text.size() > kTextStreamMaxBytes) return ErrTextResultTooLarge();
  if (!artifacts_) return response;
  Result<generationengine::Response> kept =
      results::MoveInlineContent(ctx, artifacts_->Sink(), execution_id, std::move(response));
  if (!kept.ok()) return Errorf("生成结果无法保存: %w", kept.error());
  return kept;
}

// Must be entered with the lock held and returns with it held, but after a successful write it
// lets go in between. Callers must not rely on shared state they read before the call.
void GenerationCoordinator::FailPluginResultLocked(Lock& lock, const GenerationTaskRecord& current,
                                                   std::string_view attempt,
                                                   const Error& err) const {
  const dg::GenerationMessageResponse turn = results::FailedResponse(current.id, err);
  // The outcome is recorded even when the coordinator closes meanwhile.
  Result<Rewrite> failed = RewritePluginTaskLocked(
      lock, Context::Background(), /*finishing=*/true,
      [&turn](GenerationTaskRecord row) {
        // Without this the failed row would still carry a result to resume from.
        row.params.erase(std::string(dg::kParamPluginResult));
        return TaskWithMessage(std::move(row), turn);
      },
      current);
  // If the failure was not written, no notification and no attempt is recorded for it.
  if (!failed.ok() || !failed->written) return;
  const GenerationTaskRecord written = failed->task;
  // The notification and the attempt record run without the lock; the written row was copied for
  // them first.
  lock.unlock();
  SyncNotification(written);
  (void)store_->RecordAttempt(current.id, std::string(attempt), turn.status, turn.message, err);
  lock.lock();
}

}  // namespace pluvo::service::generation::execution
