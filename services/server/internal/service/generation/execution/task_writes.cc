// The write gate of the coordinator: one coordinator write per task at a time, writes wait
// for task mutations and are refused during admission, and an observed write only lands on
// the row exactly as it was read.
#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/root_tie.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

const Error& Changed() { return tasks::ErrTaskChangedDuringPreparation(); }

using internal::RootTie;

}  // namespace

// Returns with the lock held either way: true once the task has neither a mutation nor a write
// registered, false when the context ended first. Other threads can run during a wait, so whatever
// the caller checked before the call must be checked again after it.
bool GenerationCoordinator::WaitPluginTaskWriteLocked(Lock& lock, const Context& ctx,
                                                      const std::string& task_id) const {
  while (!ctx.Done()) {
    OneShot done;
    if (auto it = state_->mutations.find(task_id); it != state_->mutations.end()) {
      // The handle is taken out of the map while the lock is held, because the entry can be erased
      // as soon as the lock is released.
      done = it->second.done;
    } else if (auto w = state_->writes.find(task_id); w != state_->writes.end()) {
      done = w->second.done;
    } else {
      return true;
    }
    // The holder needs this mutex to erase its entry and fire, so waiting with it held would
    // deadlock. The loop then looks again, since another waiter may have registered first.
    lock.unlock();
    (void)done.WaitOrEnd(ctx);
    lock.lock();
  }
  return false;
}

// While closing, only the finishing write of a run listed in sync_runs passes. With finishing true
// but an empty execution id, the write is still refused.
bool GenerationCoordinator::RefusedWhileClosingLocked(bool finishing,
                                                      const std::string& execution_id) const {
  return state_->closing &&
         !(finishing && !execution_id.empty() && state_->sync_runs.contains(execution_id));
}

// The lock is held again on every return, but is released while waiting and during the store call.
// False means the store did not write the row; refusals and failures come back as errors.
Result<bool> GenerationCoordinator::WritePluginTaskLocked(Lock& lock, const Context& ctx,
                                                          bool observed, bool finishing,
                                                          GenerationTaskRecord task) const {
  if (!store_) return Errorf("generation task service is nil");
  // Checked before the write context exists as well: once Close cancelled the root context
  // a refused write would otherwise surface as a bare cancellation.
  const std::string execution_id = tasks::ExecutionID(task);
  if (RefusedWhileClosingLocked(finishing, execution_id)) return ErrClosing();
  PLUVO_TRY(store_->CheckTaskIdentity(ctx, task.id));
  if (!account_id_.empty()) {
    // A task without an owner takes this coordinator's account, while one that names another
    // account is refused.
    if (!task.owner_account_id.empty() && task.owner_account_id != account_id_) return Changed();
    task.owner_account_id = account_id_;
  }
  auto [owner_ctx, owner] = TaskContext(ctx, task);
  auto [write_ctx, cancel_write] = WithCancel(owner_ctx);
  OnExit cancel_on_exit([cancel_write] { cancel_write(); });
  // Ties the write to the root context, so that its cancellation ends the write too. A finishing
  // write goes without the tie and can still land during Close.
  std::optional<RootTie> tie;
  if (!finishing) tie.emplace(state_->root, cancel_write);

  // A write registered under another account is refused at once instead of being waited for.
  if (auto w = state_->writes.find(task.id); w != state_->writes.end() &&
                                             !owner.account_id_.empty() &&
                                             w->second.owner_account_id != owner.account_id_) {
    return Changed();
  }
  PLUVO_TRY(owner.store_->CheckTaskIdentity(write_ctx, task.id));
  if (!WaitPluginTaskWriteLocked(lock, write_ctx, task.id)) return write_ctx.Err();
  // These checks come after the wait because an admission, an identity change or Close may have
  // come in while the lock was free.
  PLUVO_TRY(owner.store_->CheckTaskIdentity(write_ctx, task.id));
  if (state_->admissions.contains(task.id)) return Changed();
  PLUVO_TRY(CheckPluginConversationLocked(write_ctx, task.conversation_id));
  if (RefusedWhileClosingLocked(finishing, execution_id)) return ErrClosing();

  OneShot done;
  // Registered before the lock is released, so a writer arriving during the store call finds this
  // entry and waits on its done.
  state_->writes[task.id] = PluginTaskWrite{
      .owner_account_id = task.owner_account_id,
      .cancel = cancel_write,
      .done = done,
      .conversation_id = strings::TrimSpaceCopy(task.conversation_id),
      .execution_id = execution_id,
      .initial = !observed,
  };
  state_->jobs.Add();
  const std::string task_id = task.id;
  lock.unlock();
  Result<bool> written = observed ? owner.store_->UpsertExistingActiveContext(write_ctx, task)
                                  : owner.store_->UpsertContext(write_ctx, task);
  // Runs for a failed store call too; a leftover entry would block later writers of the task until
  // their contexts end. The entry goes before done fires, so a woken waiter does not find it
  // again.
  lock.lock();
  state_->writes.erase(task_id);
  done.Fire();
  state_->jobs.Done();
  return written;
}

Error GenerationCoordinator::UpsertPluginTaskLocked(Lock& lock, const Context& ctx,
                                                    GenerationTaskRecord task) const {
  PLUVO_ASSIGN_OR_RETURN(bool written,
                         WritePluginTaskLocked(lock, ctx, false, false, std::move(task)));
  return written ? Error() : Changed();
}

// Refuses at once instead of waiting for a mutation of the task or its conversation. The stored
// row must be active and carry the same execution id; its other fields are not compared.
Error GenerationCoordinator::RequireCurrentPluginTaskLocked(
    const GenerationTaskRecord& task) const {
  if (state_->mutations.contains(task.id)) return Changed();
  const std::string conversation = strings::TrimSpaceCopy(task.conversation_id);
  if (!conversation.empty() && state_->conversation_mutations.contains(conversation)) {
    return Changed();
  }
  if (!store_) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task.id));
  const auto& [row, found] = current;
  if (found && tasks::IsActiveGenerationStatus(row.status) &&
      tasks::ExecutionID(row) == tasks::ExecutionID(task)) {
    return Error();
  }
  return Changed();
}

// The snapshot travels in the context to the store's update. If the row no longer matches it, the
// result is false, not an error.
Result<bool> GenerationCoordinator::WriteObservedPluginTaskLocked(
    Lock& lock, const Context& ctx, bool finishing, const GenerationTaskRecord& snapshot,
    GenerationTaskRecord updated) const {
  PLUVO_ASSIGN_OR_RETURN(Context snap_ctx, tasks::Service::WithWriteSnapshot(ctx, snapshot));
  return WritePluginTaskLocked(lock, snap_ctx, true, finishing, std::move(updated));
}

// Applies the change to the latest row and retries when the row moved in between, so the change
// may run up to three times and must depend only on the row it gets. For example, if only an
// unrelated parameter moved, the first write returns false, the reread output is equal, and the
// second attempt lands with that parameter kept.
Result<GenerationCoordinator::Rewrite> GenerationCoordinator::RewritePluginTaskLocked(
    Lock& lock, const Context& ctx, bool finishing, const TaskChange& change,
    GenerationTaskRecord task) const {
  PLUVO_ASSIGN_OR_RETURN(std::string output, PluginTaskOutputSnapshot(task));
  const std::string execution_id = tasks::ExecutionID(task);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!tasks::IsActiveGenerationStatus(task.status)) return Rewrite{std::move(task), false};
    GenerationTaskRecord changed = change(task);
    Result<bool> written = WriteObservedPluginTaskLocked(lock, ctx, finishing, task, changed);
    if (!written.ok()) return written.error();
    if (*written) return Rewrite{std::move(changed), true};
    if (!WaitPluginTaskWriteLocked(lock, ctx, task.id)) return ctx.Err();
    PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task.id));
    auto& [row, found] = current;
    if (!found) return ErrTaskMissing();
    // Compared before the status, so that the ended row of another run is not returned as this
    // task's result.
    if (tasks::ExecutionID(row) != execution_id) return Changed();
    if (!tasks::IsActiveGenerationStatus(row.status)) return Rewrite{std::move(row), false};
    PLUVO_ASSIGN_OR_RETURN(std::string fresh, PluginTaskOutputSnapshot(row));
    // Compared with the output at entry, not that of the last attempt: new text, assets or usage
    // from another writer must not be overwritten.
    if (fresh != output) return Changed();
    task = std::move(row);
  }
  return Changed();
}

// The string is only as good as its stable form: ordered keys make equal output give equal
// strings, and assets count in their given order. PumpTextStream clears text and usage first to
// compare just the rest.
Result<std::string> PluginTaskOutputSnapshot(const GenerationTaskRecord& task) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const tasks::GenerationAsset& asset : task.assets) {
    assets.push_back(
        {{"assetId", asset.asset_id}, {"taskId", asset.task_id}, {"slotIndex", asset.slot_index}});
  }
  PLUVO_ASSIGN_OR_RETURN(std::string usage, json::MarshalChecked(task.usage));
  // Stays JSON null when the task has no plug-in result, so a result appearing later changes the
  // snapshot.
  nlohmann::ordered_json checkpoint;
  if (auto it = task.params.find(std::string(domain::generationrecords::kParamPluginResult));
      it != task.params.end()) {
    checkpoint = it->second.get();
  }
  nlohmann::ordered_json response = {
      {"id", task.id},
      {"role", "assistant"},
      {"status", task.status},
      {"message", task.message},
      {"text", task.text},
      {"assets", std::move(assets)},
      {"usage", nlohmann::ordered_json::parse(usage)},
      {"error", task.error},
      {"errorCode", task.error_code},
      {"errorType", task.error_type},
      {"retryable", task.retryable},
  };
  nlohmann::ordered_json out = {{"Response", std::move(response)},
                                {"ProviderTaskID", task.provider_task_id},
                                {"Checkpoint", std::move(checkpoint)}};
  return out.dump();
}

}  // namespace pluvo::service::generation::execution
