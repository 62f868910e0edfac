// The coordinator's operations on admitted runs: lookups, waiting, the user's stop, answers,
// steering inputs and shutdown.
#include "packages/agent/coordinator.h"
#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/base/format.h"
#include "packages/base/thread_start.h"

namespace pluvo::agent {

using internal::NormalizeIdentifier;

// Looks among the runs in memory first and turns to the store only when the run is not found
// there. The lock is held across the store call as well. A loaded record must be valid and carry
// the ids that were asked for before it is handed out.
Result<Run> Coordinator::GetRun(const Context& ctx, const SessionID& session, const RunID& run) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string session_text,
                         NormalizeIdentifier("session id", session.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string run_text, NormalizeIdentifier("run id", run.String()));
  std::lock_guard lock(mu_);
  Result<RunExecution*> found = RunLocked(SessionID(session_text), RunID(run_text));
  if (found.ok()) return (*found)->run.Clone();
  if (!Is(found.error(), ErrNotFound()) || !store_) return found.error();
  Result<Run> loaded = store_->LoadRun(ctx, SessionID(session_text), RunID(run_text));
  if (!loaded.ok()) return Errorf("loading persisted run %s: %w", run_text, loaded.error());
  if (Error err = loaded->Validate()) {
    return Errorf("validating persisted run %s: %w", run_text, err);
  }
  if (loaded->id.String() != run_text || loaded->session_id.String() != session_text) {
    return Errorf("%w: persisted run identity does not match query", ErrInvalidArgument());
  }
  return loaded->Clone();
}

// A run in memory is passed to the callback with mu_ still held, so it cannot change under the
// callback; a callback that waits for a thread needing mu_ would deadlock. A run from the store is
// passed without the lock. A run found nowhere is no error: the callback gets an empty Run and
// false.
Error Coordinator::WithRunSnapshot(const Context& ctx, const SessionID& session, const RunID& run,
                                   const std::function<Error(const Run&, bool)>& callback) {
  if (!callback) return Errorf("%w: run snapshot callback is nil", ErrInvalidArgument());
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  Result<RunExecution*> found = RunLocked(session, run);
  if (found.ok()) return callback((*found)->run.Clone(), true);
  lock.unlock();
  if (!Is(found.error(), ErrNotFound())) return found.error();
  if (!store_) return callback(Run{}, false);
  Result<Run> loaded = store_->LoadRun(ctx, session, run);
  if (!loaded.ok()) {
    if (Is(loaded.error(), ErrNotFound())) return callback(Run{}, false);
    return Errorf("loading guarded run %s: %w", run.String(), loaded.error());
  }
  return callback(loaded->Clone(), true);
}

std::pair<Run, Error> Coordinator::WaitRun(const Context& ctx, const SessionID& session,
                                           const RunID& run) {
  std::shared_ptr<RunExecution> exec;
  {
    std::lock_guard lock(mu_);
    Result<RunExecution*> found = RunLocked(session, run);
    if (!found.ok()) return {Run{}, found.error()};
    // The shared pointer keeps the execution alive during the wait below, which is done without
    // mu_ so that other calls can go on.
    exec = RunShared((*found)->run.id);
  }
  // If the caller's context ends first, only this wait is given up and the run is left alone.
  if (!exec->done.WaitOrEnd(ctx)) return {Run{}, ctx.Err()};
  std::lock_guard lock(mu_);
  return {exec->run.Clone(), exec->err};
}

Error Coordinator::CancelRun(const Context& ctx, const SessionID& session, const RunID& run) {
  if (ctx.Done()) return ctx.Err();
  kernel::Scope scope;
  {
    std::lock_guard lock(mu_);
    PLUVO_ASSIGN_OR_RETURN(RunExecution * exec, RunLocked(session, run));
    if (exec->run.status.Terminal()) return Error();
    // A run already ended by a close is not the user's stop.
    if (!exec->scope.Context().Done()) exec->user_stop_requested = true;
    // The scope is taken out under the lock but closed after it is released, since closing may
    // take as long as the run needs to react. The flag above is set first, so it is in place when
    // the run ends.
    scope = exec->scope;
  }
  if (Error err = scope.Close(ctx)) return Errorf("closing run scope: %w", err);
  return Error();
}

// BeginResolve claims the question, and any later failure goes through fail, which gives the claim
// back. Without confirmation the event is published before the engine gets the answer; with it,
// the event follows only after a successful delivery.
Error Coordinator::ResolveInteraction(const Context& ctx, const SessionID& session,
                                      const RunID& run, const InteractionResponse& answer) {
  PLUVO_TRY(answer.Validate());
  std::shared_ptr<RunExecution> exec;
  {
    std::lock_guard lock(mu_);
    if (Closing()) return ErrCoordinatorClosed();
    PLUVO_ASSIGN_OR_RETURN(std::string session_text,
                           NormalizeIdentifier("session id", session.String()));
    PLUVO_ASSIGN_OR_RETURN(std::string run_text, NormalizeIdentifier("run id", run.String()));
    exec = RunShared(RunID(run_text));
    if (!exec || exec->run.session_id.String() != session_text) {
      return Errorf("%w: run %s", ErrNotFound(), run_text);
    }
    if (exec->run.status.Terminal()) return ErrRunTerminal();
  }
  internal::InteractionMailbox& mailbox = *exec->interactions;
  const InteractionID& id = answer.interaction_id;
  // Answers to one run are handled one at a time under the mailbox's own lock. mu_ is already
  // released, so a slow delivery does not hold up other runs.
  std::lock_guard resolving(mailbox.ResolveMutex());
  PLUVO_TRY(mailbox.ValidateResponse(answer, clock_->Now()));
  PLUVO_TRY(mailbox.BeginResolve(id));
  const bool redact = mailbox.Redacts(id);
  const bool confirm = mailbox.ConfirmsDelivery(id);
  auto fail = [&](Error err) {
    mailbox.AbortResolve(id);
    return err;
  };
  if (confirm) {
    if (Error err = mailbox.DeliverConfirmed(ctx, answer)) return fail(err);
  }
  InteractionResponse shown = answer.Clone();
  // Only the published copy loses its delivery handle and, when redacted, its values. The engine
  // is given the original answer.
  shown.delivery = internal::DeliveryHandle();
  if (redact) shown.values.clear();
  Event resolved{.kind = kEventInteractionResolved,
                 .interaction = InteractionEvent{.response = std::move(shown)}};
  if (Error err = exec->publisher->Publish(ctx, std::move(resolved))) return fail(err);
  if (confirm) {
    mailbox.Remove(id);
    return Error();
  }
  if (Error err = mailbox.Deliver(ctx, answer)) return fail(err);
  return Error();
}

// Checks the input before it takes the lock, queues it in the run's mailbox and then waits outside
// the lock until the engine confirms or the context ends.
std::pair<RunInputResult, Error> Coordinator::SubmitRunInput(const Context& ctx,
                                                             const SessionID& session,
                                                             const RunID& run,
                                                             const RunInput& input) {
  if (ctx.Done()) return {{}, ctx.Err()};
  if (Error err = NormalizeIdentifier("input id", input.id).error()) return {{}, err};
  if (internal::Blank(input.text) || input.text.size() > kMaxRunInputTextBytes) {
    return {{}, Errorf("%w: invalid run input", ErrInvalidArgument())};
  }
  Result<std::vector<Attachment>> attachments = ValidateAttachments(input.attachments);
  if (!attachments.ok()) return {{}, attachments.error()};
  std::shared_ptr<internal::RunInputMailbox> inputs;
  {
    std::lock_guard lock(mu_);
    if (Closing()) return {{}, ErrCoordinatorClosed()};
    Result<RunExecution*> found = RunLocked(session, run);
    if (!found.ok()) return {{}, found.error()};
    // A run whose scope has ended may not be terminal yet, but its engine is already being
    // stopped, so it takes no more input.
    if ((*found)->run.status.Terminal() || (*found)->scope.Context().Done()) {
      return {{}, ErrRunTerminal()};
    }
    inputs = (*found)->inputs;
  }
  Result<std::shared_ptr<RunInputDelivery>> delivery = inputs->Submit(
      RunInput{.id = input.id, .text = input.text, .attachments = std::move(attachments).value()});
  if (!delivery.ok()) return {{}, delivery.error()};
  // Giving up settles the delivery as failed, which an engine taking it later can notice. The
  // result is then read from the delivery itself, not from the context.
  if (!(*delivery)->Wait(ctx)) (*delivery)->Confirm(false, ctx.Err());
  auto [result, err] = (*delivery)->Outcome();
  // An input never attempted gives its id back for a retry; an attempted one keeps it, so a repeat
  // is refused as a duplicate.
  if (!result.attempted) inputs->Forget(input.id, *delivery);
  return {result, err};
}

// The first call starts the shutdown and later calls join it. The context limits only the wait,
// not the shutdown, which carries on after a caller has left.
Error Coordinator::Close(const Context& ctx) {
  auto close = [this] {
    // A context that never ends: every run below is cancelled and ends on its own.
    Error err = scope_.Close(Context::Background());
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return work_ == 0; });
      close_err_ = err;
      closed_ = true;
    }
    // Fired after close_err_ is set, so a woken caller reads the final result.
    close_done_.Fire();
  };
  bool here = false;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      settle_stop_.request_stop();
      Result<std::jthread> closer = StartThread(close);
      if (closer.ok()) {
        closer_ = std::move(*closer);
      } else {
        here = true;  // no thread to close beside the caller: the caller closes
      }
    }
  }
  // Run only after the lock is released, because the closing itself takes mu_.
  if (here) close();
  if (!close_done_.WaitOrEnd(ctx)) return ctx.Err();
  std::lock_guard lock(mu_);
  return close_err_;
}

}  // namespace pluvo::agent
