// Exclusive gates: one mutation of a task, or of a conversation, at a time. A gate waits for
// the one before it, refuses once the coordinator closes, and keeps other accounts out.
#include <atomic>
#include <memory>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/execution/coordinator.h"

namespace pluvo::service::generation::execution {

// An entry under key means the gate is held. The lock is held on entry and on return, and let go
// only while waiting.
Result<HeldContext> GenerationCoordinator::BeginPluginMutationLocked(
    Lock& lock, const Context& ctx, const std::string& key,
    std::map<std::string, PluginTaskMutation>& gates) const {
  auto [gate_ctx, cancel] = WithCancel(ctx);
  auto tie = std::make_shared<CancelRegistration>(
      state_->root.AfterCancel([cancel = cancel] { cancel(); }));
  // Each refusal goes through here, so the tie to the coordinator's root context is not left
  // registered.
  auto give_up = [&, cancel = cancel](Error err) {
    tie->Stop();
    cancel();
    return err;
  };
  for (;;) {
    auto it = gates.find(key);
    if (it == gates.end()) {
      if (gate_ctx.Done()) return give_up(gate_ctx.Err());
      if (state_->closing) return give_up(ErrClosing());
      OneShot done;
      gates[key] = PluginTaskMutation{.done = done, .owner_account_id = account_id_};
      state_->jobs.Add();
      // Shared by all copies of release: a second call does nothing, where it could otherwise
      // erase a later holder's entry and count the job down twice.
      auto released = std::make_shared<std::atomic<bool>>(false);
      std::shared_ptr<CoordinatorState> state = state_;
      std::map<std::string, PluginTaskMutation>* table = &gates;
      // Takes no lock itself, so the caller must hold it. The entry is erased before done fires,
      // letting a woken waiter find the key free.
      auto release = [state, table, key, done, tie, cancel = cancel, released] {
        if (released->exchange(true)) return;
        table->erase(key);
        done.Fire();
        state->jobs.Done();
        tie->Stop();
        cancel();
      };
      return HeldContext{gate_ctx, std::move(release)};
    }
    // A view without an account skips this check and waits its turn.
    if (!account_id_.empty() && it->second.owner_account_id != account_id_) {
      return give_up(tasks::ErrTaskChangedDuringPreparation());
    }
    // Copied because the holder erases the entry while the lock is released. After waking, the
    // loop looks again, since another waiter may have taken the gate first.
    OneShot earlier = it->second.done;
    lock.unlock();
    (void)earlier.WaitOrEnd(gate_ctx);
    lock.lock();
    if (gate_ctx.Done()) return give_up(gate_ctx.Err());
  }
}

Result<HeldContext> GenerationCoordinator::BeginPluginTaskMutationLocked(
    Lock& lock, const Context& ctx, std::string_view task_id) const {
  if (!store_) return Errorf("generation task service is nil");
  const std::string id(task_id);
  PLUVO_TRY(store_->CheckTaskIdentity(ctx, id));
  if (!account_id_.empty()) {
    PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(id));
    if (!current.second) return tasks::ErrTaskChangedDuringPreparation();
    if (auto write = state_->writes.find(id);
        write != state_->writes.end() && write->second.owner_account_id != account_id_) {
      return tasks::ErrTaskChangedDuringPreparation();
    }
  }
  PLUVO_ASSIGN_OR_RETURN(HeldContext gate,
                         BeginPluginMutationLocked(lock, ctx, id, state_->mutations));
  // Read again because the wait may have released the lock, and a conversation mutation may have
  // begun meanwhile.
  Result<std::pair<GenerationTaskRecord, bool>> current = store_->Get(id);
  Error refused;
  if (!current.ok()) {
    refused = current.error();
  } else if (current->second) {
    const std::string conversation = strings::TrimSpaceCopy(current->first.conversation_id);
    if (!conversation.empty() && state_->conversation_mutations.contains(conversation)) {
      refused = ErrConversationChanged();
    }
  }
  if (refused) {
    // The gate is already held here, so returning without this would block the task's next
    // mutation.
    gate.release();
    return refused;
  }
  return gate;
}

}  // namespace pluvo::service::generation::execution
