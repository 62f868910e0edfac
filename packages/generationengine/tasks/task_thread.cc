// The thread of one durable task: it waits for the queue slot, restores and submits the saved
// input with a receipt, polls or observes the remote task every interval, performs a
// requested remote cancellation and ends once the task no longer holds its slot or the
// manager closes. Every change of the record goes through the rules of task_rules.h. A throw
// from the store, the registry or a provider is the error of the step it came from.
#include "packages/base/format.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/tasks/guarded_call.h"
#include "packages/generationengine/tasks/manager.h"
#include "packages/generationengine/tasks/task_rules.h"

namespace pluvo::generationengine::tasks {
namespace {

using Rule = std::function<Error(Task&)>;
using internal::GuardedCall;

// Wraps a rule that cannot fail. The callers' lambdas capture locals by reference, so the result
// must be run before those locals go; Persist does so before it returns.
template <typename F>
Rule Apply(F f) {
  return [f](Task& task) {
    f(task);
    return Error();
  };
}

bool HasRemoteID(const Task& task) { return !task.ref.provider_task_id.empty(); }

}  // namespace

// True means the interval passed and the caller may try again; false means the wait was cut short.
bool Manager::Sleep(const Context& ctx) const { return !SleepFor(ctx, interval_); }

// Retries any failed read, a missing task included, until the lease is lost or the wait is cut
// short.
std::optional<Task> Manager::Load(const std::string& id) {
  for (;;) {
    if (Lost(id)) return std::nullopt;
    Result<Task> task = GuardedCall([&] { return store_->Get(ctx_, id); });
    if (task.ok()) return std::move(*task);
    if (!Sleep(ctx_)) return std::nullopt;
  }
}

// The rule can run more than once, on a newer record each time, so it must depend only on the task
// it is given and on its captures. False means the caller must stop working on the task.
bool Manager::Persist(const std::string& id, const Rule& rule) {
  for (;;) {
    // Another process may hold the task now: its record is no longer this one's to write.
    if (Lost(id)) return false;
    if (GuardedCall([&] { return Change(ctx_, id, rule); }).ok()) return true;
    if (!Sleep(ctx_)) return false;
  }
}

// A task loaded in a status other than queued goes straight to the poll loop and is not submitted
// here.
void Manager::Run(const std::string& id, runtime::QueueTicket ticket) {
  struct Exit {
    Manager& manager;
    const std::string& id;
    runtime::QueueTicket& ticket;
    // Runs on each way out of Run. The lease is released after the lock is dropped, and WgDone
    // comes last because whoever waits for the threads may go on at once, while the lines above
    // still use the manager.
    ~Exit() {
      ticket.Release();
      {
        std::lock_guard lock(manager.mu_);
        manager.active_.erase(id);
        manager.polls_.erase(id);
        manager.waiting_.erase(id);
        manager.tickets_.erase(id);
        manager.lost_.erase(id);
      }
      manager.ReleaseLease(id);
      manager.WgDone();
    }
  } exit{*this, id, ticket};

  std::optional<Task> task = Load(id);
  if (!task) return;
  if (task->status == kStatusQueued) {
    std::optional<runtime::Submission> submission = PrepareQueued(id, ticket);
    if (!submission) return;
    // Reads again because a cancel may have come since the task turned submitting. This is the
    // last point where it can end without any remote call.
    task = Load(id);
    if (!task) return;
    if (task->status == kStatusCanceled) {
      Persist(id, Apply(internal::NeverSubmitted));
      return;
    }
    Result<TaskHandle> handle = SubmitWithReceipt(*submission, *task);
    // When the receipt was already published, this writes the same reference once more, which does
    // no harm to the record.
    const bool persisted =
        handle.ok()
            ? Persist(id, Apply([&](Task& t) { internal::Submitted(t, *handle); }))
            : Persist(id, Apply([&](Task& t) { internal::SubmissionFailed(t, handle.error()); }));
    if (!persisted) return;
  }
  PollLoop(id);
}

std::optional<runtime::Submission> Manager::PrepareQueued(const std::string& id,
                                                          const runtime::QueueTicket& ticket) {
  // Cancelling this child context ends the wait of this one task and leaves the manager's other
  // threads alone.
  auto [wait_ctx, cancel] = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    waiting_[id] = cancel;
  }
  struct Exit {
    Manager& manager;
    const std::string& id;
    CancelFunc cancel;
    ~Exit() {
      cancel();
      std::lock_guard lock(manager.mu_);
      manager.waiting_.erase(id);
    }
  } exit{*this, id, cancel};

  // Read only after the cancel function is in waiting_: an earlier cancel shows in the record, a
  // later one finds the function. A failed read is not final, as the loop below reads again.
  Result<Task> first = GuardedCall([&] { return store_->Get(wait_ctx, id); });
  if (first.ok() && first->status != kStatusQueued) return std::nullopt;
  if (ticket.Wait(wait_ctx)) return std::nullopt;
  for (;;) {
    if (wait_ctx.Done()) return std::nullopt;
    // The wait for the slot can be long, so the input comes from the record as it is now.
    Result<Task> task = GuardedCall([&] { return store_->Get(wait_ctx, id); });
    if (!task.ok()) {
      // The result can be ignored, since the loop starts by checking whether the context is done.
      Sleep(wait_ctx);
      continue;
    }
    if (task->status != kStatusQueued) return std::nullopt;
    Result<Context> bound = Bind(wait_ctx, id);
    // A failed bind is returned from here so that it takes the same path as a failed restore.
    Result<runtime::Submission> restored = GuardedCall([&]() -> Result<runtime::Submission> {
      if (!bound.ok()) return bound.error();
      return registry_->RestoreSubmission(*bound, task->pending ? &*task->pending : nullptr,
                                          task->ref);
    });
    if (!restored.ok()) {
      const bool changed = Is(restored.error(), runtime::ErrQueuedModelChanged());
      // Persist works under the manager's context, so the reason is still recorded if the wait was
      // cancelled. A changed model ends the task; other errors lead to another try.
      if (!Persist(id, Apply([&](Task& t) { internal::QueueUnavailable(t, changed); })) ||
          changed) {
        return std::nullopt;
      }
      Sleep(wait_ctx);  // the granted slot stays taken while the input cannot be restored
      continue;
    }
    Result<Task> changed =
        GuardedCall([&] { return Change(wait_ctx, id, Apply(internal::StartSubmitting)); });
    if (!changed.ok()) {
      Sleep(wait_ctx);
      continue;
    }
    // StartSubmitting leaves a task that is no longer queued untouched, so another status here
    // means that it was canceled in between.
    if (changed->status != kStatusSubmitting) return std::nullopt;
    return std::move(*restored);
  }
}

// Submits once, without a retry: after an error that leaves the outcome open, a second call could
// start a second remote run.
Result<TaskHandle> Manager::SubmitWithReceipt(const runtime::Submission& submission,
                                              const Task& task) {
  auto [submit_ctx, cancel] = WithCancel(ctx_);
  struct Exit {
    Manager& manager;
    // Refers to the caller's task, which must outlive this call.
    const std::string& id;
    CancelFunc cancel;
    ~Exit() {
      cancel();
      std::lock_guard lock(manager.mu_);
      manager.polls_.erase(id);
    }
  } exit{*this, task.id, cancel};

  Result<Context> bound = Bind(submit_ctx, task.id);
  // Nothing was sent yet, and the mark lets SubmissionFailed fail the task and free its slot.
  if (!bound.ok()) return Errorf("%w\n%w", ErrNotSubmitted(), bound.error());
  const std::string id = task.id;
  auto publish = [this, id, cancel = cancel](const TaskHandle& handle) -> Error {
    // The remote id is stored before the call can be interrupted; otherwise a cancel could leave a
    // remote run that no record points to.
    if (!Persist(id, Apply([&](Task& t) { internal::Submitted(t, handle); }))) {
      return ctx_.Err() ? ctx_.Err() : ErrCanceled();
    }
    {
      // From here a cancel or an operator's release may interrupt the submission call.
      std::lock_guard lock(mu_);
      polls_[id] = cancel;
    }
    // A cancel stored before polls_ was filled found nothing to interrupt, so the record is read
    // once more. A failed read counts as a cancel too, as the saved receipt is enough to go on.
    Result<Task> now = GuardedCall([&] { return store_->Get(ctx_, id); });
    if (!now.ok() || now->status == kStatusCanceled) cancel();
    return {};
  };
  // A throw leaves the remote outcome open, like any failure not marked as not submitted.
  return GuardedCall(
      [&] { return submission.SubmitWithReceipt(*bound, task.attempt_id, publish); });
}

// Reads the record anew on each round, so changes made by others are seen. A task without a remote
// id only sleeps here until its slot is given up.
void Manager::PollLoop(const std::string& id) {
  while (!ctx_.Done() && !Lost(id)) {
    Result<Task> task = GuardedCall([&] { return store_->Get(ctx_, id); });
    if (!task.ok()) {
      if (!Sleep(ctx_)) return;
      continue;
    }
    if (!task->slot_held) return;
    if (task->status == kStatusCanceled && task->remote_cancellation == kRemotePending &&
        HasRemoteID(*task)) {
      Result<Context> bound = Bind(ctx_, id);
      Result<bool> canceled = GuardedCall([&]() -> Result<bool> {
        if (!bound.ok()) return bound.error();
        return registry_->CancelTask(*bound, task->ref);
      });
      // While the manager closes, the answer may be no more than the interrupted call. It is not
      // recorded, so the cancellation stays pending and the task recoverable.
      if (ctx_.Done()) return;
      const Error err = canceled.ok() ? Error() : canceled.error();
      const bool flag = canceled.ok() && *canceled;
      if (!Persist(id, Apply([&](Task& t) { internal::RemoteCancelAnswered(t, err, flag); }))) {
        return;
      }
      continue;  // at once: the answer decides what comes next
    }
    if (HasRemoteID(*task)) {
      auto [poll_ctx, cancel] = WithCancel(ctx_);
      {
        std::lock_guard lock(mu_);
        polls_[id] = cancel;
      }
      auto forget = [&, cancel = cancel] {
        cancel();
        std::lock_guard lock(mu_);
        polls_.erase(id);
      };
      // Same order as for the receipt: the cancel function is registered first and the record read
      // after, so a cancel cannot slip in between unseen.
      Result<Task> again = GuardedCall([&] { return store_->Get(poll_ctx, id); });
      if (!again.ok() || !again->slot_held ||
          (again->status == kStatusCanceled && again->remote_cancellation == kRemotePending)) {
        forget();
        // A changed record is handled at once by the next round; a failed read falls through to
        // the sleep.
        if (again.ok()) continue;
      } else {
        Result<Context> bound = Bind(poll_ctx, id);
        Result<TaskUpdate> update = GuardedCall([&]() -> Result<TaskUpdate> {
          if (!bound.ok()) return bound.error();
          return task->status == kStatusCanceled ? registry_->ObserveTask(*bound, task->ref)
                                                 : registry_->PollTask(*bound, task->ref);
        });
        forget();
        // Keeps a poll interrupted by closing from being stored as an unavailable poll.
        if (ctx_.Done()) return;
        // The task may have been canceled during the poll, so ApplyUpdate judges the record as it
        // is now, not the one read above.
        if (!Persist(id, Apply([&](Task& t) { internal::ApplyUpdate(t, update); }))) return;
      }
    }
    if (!Sleep(ctx_)) return;
  }
}

}  // namespace pluvo::generationengine::tasks
