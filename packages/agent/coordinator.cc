/*
 * Runs an engine for sessions, one thread per run, and keeps sessions and runs in memory in step
 * with an optional store. StartRun admits a run, stores and announces it and starts its thread;
 * there Execute calls the engine, has CommitRunCompletion record the end and publishes the
 * terminal event. The engine reaches back through EngineSink for events and RunControlImpl for
 * checkpoints. Scopes nest as coordinator, project, session and run. mu_ guards the session, run
 * and thread maps; methods ending in Locked expect it held, and so does RunShared.
 */
#include "packages/agent/coordinator.h"

#include <chrono>

#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"

namespace pluvo::agent {

using internal::NormalizeIdentifier;
using internal::NormalizeOptionalText;

namespace {

constexpr std::string_view kMessageCompleted = "Agent completed";
constexpr std::string_view kMessageCancelled = "Agent cancelled";
constexpr std::string_view kMessageStoppedByUser = "agent.run.stopped_by_user";

// A refused completion would leave the session owned by its run until the next start, so it
// is tried again a few times before that is accepted.
constexpr int kCompletionAttempts = 5;
// Doubling from 10 ms, the four waits between five attempts are 10, 20, 40 and 80 ms, 150 ms in
// all.
constexpr std::chrono::milliseconds kCompletionFirstBackoff{10};
constexpr std::chrono::milliseconds kCompletionMaxBackoff{200};
// Past those attempts (a full disk, a store that is down) the run ends in memory and its end
// is written again at this pace until the store takes it.
constexpr std::chrono::milliseconds kSettleFirstBackoff{250};
// The waits run 250, 500, 1000, 2000, 4000 and then 5000 ms for as long as the store refuses.
constexpr std::chrono::milliseconds kSettleMaxBackoff{5000};

class UTCSystemClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
};

class RandomIDs final : public IDGenerator {
 public:
  Result<std::string> NewID(std::string_view prefix) override {
    PLUVO_ASSIGN_OR_RETURN(std::string clean, NormalizeIdentifier("id prefix", prefix));
    Result<std::string> hex = crypto::RandomHex(16);
    if (!hex.ok()) return Errorf("reading random id bytes: %w", hex.error());
    return clean + "-" + *hex;
  }
};

// Tells whether a later checkpoint still speaks of the same engine session. The four binding
// fields must match; the turn id may go from empty to a value once and is then fixed: an empty
// held id accepts "t1", after which "t2" or an empty one is refused.
bool SameIdentity(const EngineCheckpoint& held, const EngineCheckpoint& next) {
  const EngineBinding& a = held.binding;
  const EngineBinding& b = next.binding;
  if (a.configuration_id != b.configuration_id || a.engine_id != b.engine_id ||
      a.session_id != b.session_id || a.runtime_route != b.runtime_route) {
    return false;
  }
  return held.turn_id.empty() || held.turn_id == next.turn_id;
}

Error FinishAs(Run& run, const RunStatus& status, std::string_view message, Time now) {
  if (status == kRunCancelled) return run.Cancel(message, now);
  if (status == kRunSucceeded) return run.Succeed(message, now);
  return run.Fail(message, now);
}

}  // namespace

CoordinatorOption WithStateStore(std::shared_ptr<StateStore> store) {
  return [store = std::move(store)](CoordinatorOptions& o) { o.store = store; };
}

CoordinatorOption WithRunLeases(std::shared_ptr<RunLeases> leases) {
  return [leases = std::move(leases)](CoordinatorOptions& o) { o.leases = leases; };
}

CoordinatorOption WithAccountOf(std::function<std::string(const Context&)> account_of) {
  return [account_of = std::move(account_of)](CoordinatorOptions& o) { o.account_of = account_of; };
}

namespace internal {

CoordinatorOption WithClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](CoordinatorOptions& o) { o.clock = clock; };
}

CoordinatorOption WithIDGenerator(std::shared_ptr<IDGenerator> ids) {
  return [ids = std::move(ids)](CoordinatorOptions& o) { o.ids = ids; };
}

// Only the address is kept, so the time source must outlive the coordinator, whose run threads
// sleep on it between store attempts.
CoordinatorOption WithRetryTimeSource(const TimeSource& time) {
  return [&time](CoordinatorOptions& o) { o.retry_time = &time; };
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<UTCSystemClock>(); }
std::shared_ptr<IDGenerator> RandomIDGenerator() { return std::make_shared<RandomIDs>(); }

}  // namespace internal

// The engine's view of its run's publisher: the coordinator's own kinds are refused, and a
// question is registered for its answer before it is announced.
class Coordinator::EngineSink final : public EventSink {
 public:
  explicit EngineSink(std::shared_ptr<RunExecution> exec) : exec_(std::move(exec)) {}

  Error Publish(const Context& ctx, Event event) override {
    const EventKind& kind = event.kind;
    // StartRun and Execute publish these, the terminal ones only after the end is committed. One
    // from the engine could announce an end that no record has.
    if (kind == kEventRunStarted || kind == kEventRunSucceeded || kind == kEventRunFailed ||
        kind == kEventRunCancelled) {
      return Errorf("%w: Engine cannot publish authoritative lifecycle events", ErrInvalidEvent());
    }
    if (kind == kEventInteractionResolved || kind == kEventInteractionClosed) {
      return Errorf("%w: Engine cannot publish user interaction responses", ErrInvalidEvent());
    }
    if (kind != kEventInteractionRequested) return exec_->publisher->Publish(ctx, std::move(event));
    if (!event.interaction || !event.interaction->request) {
      return Errorf("%w: interaction request payload is missing", ErrInvalidEvent());
    }
    // Copied before the event is moved into Publish, because the failure path still needs the id.
    const InteractionID id = event.interaction->request->id;
    PLUVO_TRY(exec_->interactions->Register(event.interaction->request->Clone()));
    if (Error err = exec_->publisher->Publish(ctx, std::move(event))) {
      exec_->interactions->Remove(id);
      return err;
    }
    return Error();
  }

 private:
  const std::shared_ptr<RunExecution> exec_;
};

// What a running engine may ask of the coordinator. It holds a raw pointer to the coordinator,
// whose destructor joins the run threads, and shares ownership of the run's record, which
// therefore outlives its removal from runs_.
class Coordinator::RunControlImpl final : public RunControl {
 public:
  RunControlImpl(Coordinator* coordinator, std::shared_ptr<RunExecution> exec)
      : c_(coordinator), exec_(std::move(exec)) {}

  // Builds the new session and run in a separate record, validates and stores it, and only then
  // puts it in place, so a failure leaves the held state without this checkpoint. Checkpoints of
  // one session queue on the checkpointing flag.
  Error Checkpoint(const Context& ctx, const EngineCheckpoint& checkpoint) override {
    if (ctx.Done()) return ctx.Err();
    PLUVO_TRY(checkpoint.Validate());
    // The store call is made without the coordinator mutex, so other sessions go on; the
    // session's own checkpoints and title writes wait for it, which keeps their order.
    std::unique_lock lock(c_->mu_);
    RunExecution& exec = *exec_;
    SessionExecution* entry = nullptr;
    for (;;) {
      // Checked again after every wait: while the mutex was free the run may have ended or lost
      // the session, and the entry found earlier may be stale.
      if (exec.run.status.Terminal()) return ErrRunTerminal();
      auto found = c_->sessions_.find(exec.run.session_id);
      if (found == c_->sessions_.end() || found->second.session.active_run_id != exec.run.id) {
        return ErrRunNotOwner();
      }
      entry = &found->second;
      if (!entry->checkpointing) break;
      c_->checkpoint_cv_.wait(lock);
    }
    if (exec.run.execution && !SameIdentity(*exec.run.execution, checkpoint)) {
      return Errorf("%w: checkpoint execution identity changed", ErrRevisionConflict());
    }
    RunCheckpoint record{.expected_session_revision = entry->session.revision,
                         .expected_run_revision = exec.run.revision,
                         .session = entry->session.Clone(),
                         .run = exec.run.Clone()};
    PLUVO_TRY(record.session.BindEngine(checkpoint.binding, c_->clock_->Now()));
    record.run.execution = checkpoint.Clone();
    // Raised by one for each checkpoint: a run at revision 4 is stored as 5, with 4 as the
    // expected revision.
    ++record.run.revision;
    PLUVO_TRY(record.Validate());
    if (c_->store_) {
      // Set before the mutex is released. CommitRunCompletion waits on the same flag, so a run's
      // end is not built in the middle of this store call.
      entry->checkpointing = true;
      lock.unlock();
      Error stored = c_->store_->CheckpointRun(ctx, record.Clone());
      lock.lock();
      // Entries of sessions are only removed without a run, so this one is still there.
      entry = &c_->sessions_.find(exec.run.session_id)->second;
      // Cleared and announced before the error is looked at; returning first would leave the
      // waiters asleep.
      entry->checkpointing = false;
      c_->checkpoint_cv_.notify_all();
      if (stored) return Errorf("persisting engine checkpoint: %w", stored);
      if (entry->session.revision != record.expected_session_revision ||
          exec.run.revision != record.expected_run_revision) {
        // Only a completion racing an engine thread that still checkpoints gets here.
        return Errorf("%w: run changed during its checkpoint", ErrRevisionConflict());
      }
    }
    entry->session = std::move(record.session);
    exec.run = std::move(record.run);
    return Error();
  }

  Error PromptTaken(const Context& ctx) override {
    if (!c_->store_) return Error();
    SessionID session;
    RunID run;
    {
      std::lock_guard lock(c_->mu_);
      // Said again with the run's end, should this note not reach the store.
      exec_->prompt_taken = true;
      session = exec_->run.session_id;
      run = exec_->run.id;
    }
    return c_->store_->NotePromptTaken(ctx, session, run);
  }

  // Withdraws an open question. mu_ is let go before the mailbox's mutex is taken, so the two are
  // not nested here. A question the mailbox no longer holds, such as one closed twice, counts as
  // success and gives no event.
  Error CloseInteraction(const Context& ctx, const InteractionID& id,
                         std::string_view reason) override {
    (void)ctx;
    if (Error err = internal::ValidateRequiredIdentifier("interaction id", id.String())) {
      return err;
    }
    {
      std::lock_guard lock(c_->mu_);
      if (exec_->run.status.Terminal()) return ErrRunTerminal();
    }
    // Held to the end, so a user's answer to the same question cannot be resolved meanwhile.
    std::lock_guard resolving(exec_->interactions->ResolveMutex());
    if (!exec_->interactions->Remove(id)) return Error();
    Event event{
        .kind = kEventInteractionClosed,
        .interaction = InteractionEvent{
            .closure = InteractionClosure{
                .id = id, .reason = NormalizeOptionalText(reason, internal::kMaxMessageBytes)}}};
    return exec_->publisher->Publish(ctx, std::move(event));
  }

 private:
  Coordinator* const c_;
  const std::shared_ptr<RunExecution> exec_;
};

// Applies the options in order over the defaults, so a later one wins and an empty one is skipped.
// Clock and id generator are checked afterwards, because an option can set either to null; a null
// retry time becomes real time instead. The scope is the last step that can fail, so an error
// return leaves none behind in the parent.
Result<std::unique_ptr<Coordinator>> NewCoordinator(const kernel::Scope& parent,
                                                    std::shared_ptr<Engine> engine,
                                                    std::shared_ptr<EventSink> sink,
                                                    const std::vector<CoordinatorOption>& options) {
  if (!parent) return Errorf("%w: parent scope is nil", ErrInvalidArgument());
  if (!engine) return Errorf("%w: engine is nil", ErrInvalidArgument());
  CoordinatorOptions o{.clock = internal::SystemClock(), .ids = internal::RandomIDGenerator()};
  for (const CoordinatorOption& option : options) {
    if (option) option(o);
  }
  if (!o.clock || !o.ids) {
    return Errorf("%w: coordinator clock or id generator is nil", ErrInvalidArgument());
  }
  if (!o.retry_time) o.retry_time = &RealTime();
  Result<kernel::Scope> scope = parent.Child("agent-coordinator");
  if (!scope.ok()) return Errorf("creating agent coordinator scope: %w", scope.error());
  if (!sink) sink = std::make_shared<DiscardEventSink>();
  return std::unique_ptr<Coordinator>(
      new Coordinator(*scope, std::move(engine), std::move(sink), std::move(o)));
}

Coordinator::Coordinator(kernel::Scope scope, std::shared_ptr<Engine> engine,
                         std::shared_ptr<EventSink> sink, CoordinatorOptions options)
    : scope_(std::move(scope)),
      engine_(std::move(engine)),
      sink_(std::move(sink)),
      clock_(std::move(options.clock)),
      ids_(std::move(options.ids)),
      store_(std::move(options.store)),
      leases_(std::move(options.leases)),
      account_of_(std::move(options.account_of)),
      retry_time_(options.retry_time) {
  // Done in the body, once the members are set, since the callback captures this and AbandonRun
  // uses them.
  if (leases_) leases_->OnLost([this](const RunID& run) { AbandonRun(run); });
}

// The order matters: the lease callback is cleared first because it holds a raw pointer to this
// object, then Close is called, and the closer thread and run threads are joined after it.
Coordinator::~Coordinator() {
  if (leases_) leases_->OnLost(nullptr);
  Close(Context::Background()).Ignore();
  if (closer_.joinable()) closer_.join();
  std::map<RunID, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the joins happen without mu_. A run thread takes that mutex in its last step,
    // and would wait for the destructor while the destructor waited for it.
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

std::string Coordinator::AccountOf(const Context& ctx) const {
  return account_of_ ? account_of_(ctx) : std::string();
}

// Joins the threads of ended runs so they do not pile up; StartRun calls it on entry. The handles
// are moved out under the mutex and joined after it is free again.
void Coordinator::ReapThreads() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (const RunID& id : finished_threads_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_threads_.clear();
  }
  // A finished thread has only its return left: joining it is quick.
  for (std::jthread& thread : done) thread.join();
}

namespace {

// The session moved to the engine the request rebinds it to, from the binding it was
// prepared on.
Error RebindEngine(Session& session, const StartRunRequest& request, Time now) {
  // Elsewhere zero skips the revision check. A rebind may not skip it, since it replaces a binding
  // that was read at one known revision.
  if (request.expected_session_revision == 0) {
    return Errorf("%w: engine rebind requires the prepared session revision", ErrInvalidArgument());
  }
  // Needs an idle session whose binding equals the one the caller prepared from. If another
  // request changed it first, the rebind is refused and that change stays.
  if (!session.active_run_id.empty() || !session.engine_binding ||
      *session.engine_binding != request.engine_rebind->previous) {
    return Errorf("%w: prepared engine binding changed", ErrRevisionConflict());
  }
  return session.BindEngine(request.engine_rebind->next, now);
}

// Stores the run's admission, leased first, so no other instance can take a stored running
// run for one whose instance died; the lease goes back when the store refuses.
Error PersistAdmission(const Context& ctx, StateStore& store, RunLeases* leases,
                       const RunAdmission& admission) {
  PLUVO_TRY(admission.Validate());
  if (leases) {
    if (Error leased = leases->Acquire(ctx, admission.run)) {
      return Errorf("leasing run: %w", leased);
    }
  }
  if (Error stored = store.AdmitRun(ctx, admission.Clone())) {
    if (leases) leases->Release(admission.run);
    return Errorf("persisting run admission: %w", stored);
  }
  return Error();
}

}  // namespace

// Input is normalised without the mutex; then the session is loaded and changed on a copy under
// it, up to the store write; last, the run is entered in runs_, announced and given a thread. An
// error before that entry returns directly. After it the run exists, so failures go through
// FailAdmission, which ends it as failed.
Result<Run> Coordinator::StartRun(const Context& ctx, const StartRunRequest& request) {
  if (ctx.Done()) return ctx.Err();
  ReapThreads();
  if (Error err = request.prompt.Validate()) return Errorf("validating prompt plan: %w", err);
  PLUVO_ASSIGN_OR_RETURN(std::vector<Attachment> attachments,
                         ValidateAttachments(request.attachments));
  PLUVO_ASSIGN_OR_RETURN(std::vector<Capability> capabilities,
                         NewCapabilityCatalog(request.capabilities));
  PLUVO_ASSIGN_OR_RETURN(std::string project_text,
                         NormalizeIdentifier("project id", request.project_id.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string session_text,
                         NormalizeIdentifier("session id", request.session_id.String()));
  std::string run_text = request.run_id.String();
  if (internal::Blank(run_text)) {
    Result<std::string> id = ids_->NewID("run");
    if (!id.ok()) return Errorf("generating run id: %w", id.error());
    run_text = *id;
  }
  const ProjectID project(project_text);
  const SessionID session_id(session_text);

  // Held through the store calls up to the unlock below, so two starts for one session cannot both
  // see it idle.
  std::unique_lock lock(mu_);
  if (Closing()) return ErrCoordinatorClosed();
  PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry,
                         SessionForProjectLocked(ctx, project, session_id));
  // LoadSessionLocked creates a scope only for an active session, so a missing one stands for an
  // archived session.
  if (!entry->scope) return Errorf("%w: %s", ErrSessionArchived(), session_text);
  // The store has to learn the earlier run's end before it is asked to admit another. This also
  // comes before the revision checks, because SettleLocked may replace the session with the stored
  // one.
  if (entry->unsettled) {
    if (Error err = SettleLocked(ctx, *entry)) {
      return Errorf("writing the end of the session's last run: %w", err);
    }
  }
  if (Result<std::string> id = NormalizeIdentifier("run id", run_text);
      id.ok() && runs_.contains(RunID(*id))) {
    return Errorf("%w: run %s", ErrAlreadyExists(), *id);
  }
  const Time now = clock_->Now();
  PLUVO_ASSIGN_OR_RETURN(Run run,
                         NewRun(RunID(run_text), session_id, project, request.prompt.digest, now));
  // Zero accepts any revision. A caller that prepared on revision 5 is refused once the session is
  // at 6.
  if (request.expected_session_revision != 0 &&
      request.expected_session_revision != entry->session.revision) {
    return Errorf("%w: prepared session revision changed", ErrRevisionConflict());
  }
  const uint64_t revision_before = entry->session.revision;
  Session session = entry->session.Clone();
  if (request.engine_rebind) PLUVO_TRY(RebindEngine(session, request, now));
  PLUVO_TRY(session.StartRun(run.id, now));
  PLUVO_TRY(run.Start(now));

  Result<kernel::Scope> run_scope = entry->scope.Child("agent-run:" + run.id.String());
  if (!run_scope.ok()) return Errorf("creating run scope: %w", run_scope.error());
  Result<std::unique_ptr<internal::RunPublisher>> publisher =
      internal::NewRunPublisher(project, session_id, run.id, sink_, clock_, ids_);
  if (!publisher.ok()) {
    run_scope->Close(Context::Background()).Ignore();
    return publisher.error();
  }
  if (store_) {
    if (Error err = PersistAdmission(
            ctx, *store_, leases_.get(),
            {.expected_session_revision = revision_before, .session = session, .run = run})) {
      (*publisher)->Close();
      run_scope->Close(Context::Background()).Ignore();
      return err;
    }
  }

  auto exec = std::make_shared<RunExecution>();
  exec->run = run;
  exec->scope = *run_scope;
  exec->publisher = std::move(publisher).value();
  exec->interactions = std::make_shared<internal::InteractionMailbox>();
  exec->inputs = std::make_shared<internal::RunInputMailbox>();
  entry->session = session;
  runs_[run.id] = exec;
  ++work_;
  std::optional<EngineBinding> binding = session.engine_binding;
  lock.unlock();

  Event started{.kind = kEventRunStarted,
                .lifecycle = LifecycleEvent{.status = kRunRunning,
                                            .message = std::string(kAgentRunningMessage)}};
  // Published before the thread exists, so the start comes ahead of anything the engine publishes.
  if (Error err = exec->publisher->Publish(ctx, std::move(started))) {
    return FailAdmission(exec, err);
  }

  RunRequest engine_request{
      .project_id = project,
      .session_id = session_id,
      .run_id = run.id,
      .prompt = request.prompt.Clone(),
      .attachments = std::move(attachments),
      .capabilities = std::move(capabilities),
      .binding = std::move(binding),
      .options = EngineOptions{.model = strings::TrimSpaceCopy(request.options.model),
                               .reasoning = strings::TrimSpaceCopy(request.options.reasoning),
                               .permission = strings::TrimSpaceCopy(request.options.permission),
                               .values = request.options.values},
      .interactions = exec->interactions,
      .inputs = exec->inputs,
      .control = std::make_shared<RunControlImpl>(this, exec)};
  lock.lock();
  // Under the mutex, so the thread's own record of its end cannot come before this entry.
  Result<std::jthread> thread =
      StartThread([this, exec, engine_request, before_engine = request.before_engine]() mutable {
        Execute(exec, std::move(engine_request), before_engine);
      });
  if (!thread.ok()) {
    // The run ends failed at once, as one whose engine could not begin.
    lock.unlock();
    return FailAdmission(exec, Errorf("starting the run: %w", thread.error()));
  }
  threads_.emplace(run.id, std::move(*thread));
  // This local run was not touched by the thread, so the copy shows it running even if the engine
  // has already finished.
  return run.Clone();
}

// Body of a run's thread: calls the engine, closes the mailboxes, works out and commits the
// outcome, publishes the terminal event and leaves through the end lambda. A run whose lease was
// lost skips the outcome and the commit.
void Coordinator::Execute(std::shared_ptr<RunExecution> exec, RunRequest request,
                          const std::function<Error(const Context&)>& before_engine) {
  const Context run_ctx = exec->scope.Context();
  EngineSink sink(exec);
  // A refusal from before_engine stands in for the engine's result: the engine is not called, and
  // the run goes on as if it had returned that error.
  Error refused = before_engine ? before_engine(run_ctx) : Error();
  Result<RunResult> returned =
      refused ? Result<RunResult>(refused) : engine_->Run(run_ctx, request.Clone(), sink);
  exec->interactions->Close();
  exec->inputs->Close();
  RunResult result = returned.ok() ? std::move(*returned) : RunResult{};
  Error err = returned.error();
  // Both ways out: the run's events end, its scope closes, its lease goes, its thread is reaped.
  auto end = [&](const Error& end_err, bool forget) {
    exec->publisher->Close();
    exec->scope.Close(Context::Background()).Ignore();
    if (forget) {
      // Out of memory before its waiters are told, so that what they read next is the store's.
      std::lock_guard lock(mu_);
      runs_.erase(exec->run.id);
    }
    // Waiters are released first. Only then does the thread stay on to write an end the store
    // refused, which can take as long as the store is down.
    FinalizeExecution(*exec, end_err);
    // A close ends this wait; the next start then finds the run running and ends it.
    SettleUntilTaken(exec->run.session_id, exec->run.id);
    std::lock_guard lock(mu_);
    --work_;
    finished_threads_.push_back(exec->run.id);
    work_cv_.notify_all();
  };
  bool lease_lost = false;
  {
    // AbandonRun sets the flag before it closes the scope, so an engine stopped by that close is
    // seen here as a lost lease and not as a cancellation.
    std::lock_guard lock(mu_);
    lease_lost = exec->lease_lost;
  }
  if (lease_lost) {
    // The instance that claims the run once its lease runs out ends it; what this one stored
    // before stays. Reads here then go to the store.
    end(ErrRunLeaseLost(), /*forget=*/true);
    return;
  }

  // The last events and the completion must go out even when the run was cancelled, so they use a
  // context without that cancellation.
  const Context never = WithoutCancel(run_ctx);
  if (!err && result.final_message) {
    Event message{.kind = kEventMessageCompleted, .message = std::move(*result.final_message)};
    if (Error published = exec->publisher->Publish(never, std::move(message))) err = published;
  }

  Outcome outcome;
  // Cancellation outranks the engine's return: an engine that was stopped and came back with an
  // error, or with none, ends as cancelled. Its error is kept if there is one; otherwise the
  // context's is used.
  if (run_ctx.Done()) {
    bool stopped;
    {
      std::lock_guard lock(mu_);
      stopped = exec->user_stop_requested;
    }
    outcome = {kRunCancelled, std::string(stopped ? kMessageStoppedByUser : kMessageCancelled)};
    if (!err) err = run_ctx.Err();
  } else if (err) {
    outcome = {kRunFailed, NormalizeOptionalText(err.Message(), internal::kMaxMessageBytes)};
  } else {
    outcome = {kRunSucceeded, std::string(kMessageCompleted)};
  }
  // An invalid binding turns even a success into a failure, because CommitRunCompletion would bind
  // the session to it.
  if (result.binding) {
    if (Error invalid = result.binding->Validate()) {
      outcome = {kRunFailed, invalid.Message()};
      err = Join(err, invalid);
    }
  }

  // The event reports the committed status, which can differ from the outcome above if a recovery
  // stored its own first. Without a committed end there is no terminal event.
  Result<Outcome> committed = CommitRunCompletion(*exec, result.binding, outcome);
  if (committed.ok()) {
    const RunStatus& status = committed->status;
    Event terminal{.kind = status == kRunCancelled   ? kEventRunCancelled
                           : status == kRunSucceeded ? kEventRunSucceeded
                                                     : kEventRunFailed,
                   .lifecycle = LifecycleEvent{.status = status, .message = committed->message}};
    if (Error published = exec->publisher->Publish(never, std::move(terminal))) {
      err = Join(err, published);
    }
  }
  end(Join(err, committed.error()), /*forget=*/false);
}

// Turns an outcome into the run's final state and returns the status that stands. Each round
// builds a completion from the current state under the mutex and stores it without the mutex. The
// completion then goes into memory whether or not the store took it; a refused one is also kept in
// unsettled. Errors come from a missing session or a completion that cannot be built.
Result<Coordinator::Outcome> Coordinator::CommitRunCompletion(
    RunExecution& exec, const std::optional<EngineBinding>& binding, const Outcome& outcome) {
  RunCompletion completion;
  bool refused = false;
  // A title written to the session while the completion is being stored raises the session's
  // revision under it; the completion is then built again on the titled session.
  for (int built = 1;; ++built) {
    std::unique_lock lock(mu_);
    auto entry = sessions_.find(exec.run.session_id);
    // An engine thread may still be checkpointing: its write goes first.
    while (entry != sessions_.end() && entry->second.checkpointing) {
      checkpoint_cv_.wait(lock);
      entry = sessions_.find(exec.run.session_id);
    }
    if (entry == sessions_.end()) {
      return Errorf("%w: session %s disappeared before run completion", ErrNotFound(),
                    exec.run.session_id.String());
    }
    completion.expected_run_revision = exec.run.revision;
    completion.expected_session_revision = entry->second.session.revision;
    completion.run = exec.run.Clone();
    completion.session = entry->second.session.Clone();
    completion.prompt_taken = exec.prompt_taken;
    const Time now = clock_->Now();
    PLUVO_TRY(FinishAs(completion.run, outcome.status, outcome.message, now));
    // Only a success moves the session to the binding the engine returned; a failed or cancelled
    // run leaves the one it has.
    if (completion.run.status == kRunSucceeded && binding) {
      PLUVO_TRY(completion.session.BindEngine(*binding, now));
    }
    PLUVO_TRY(completion.session.FinishRun(completion.run.id, completion.run.status,
                                           completion.run.message, now));
    PLUVO_TRY(completion.Validate());
    lock.unlock();
    if (!store_) break;
    const bool may_rebuild = built < kCompletionAttempts;
    Result<std::optional<Outcome>> persisted =
        PersistCompletion(WithoutCancel(exec.scope.Context()), exec, completion, may_rebuild);
    if (persisted.ok()) {
      // Another writer ended the run first, and PersistCompletion has already put that end in
      // memory; carrying on would overwrite it.
      if (*persisted) return **persisted;
      break;
    }
    if (may_rebuild && SessionMovedOn(completion)) continue;
    // The run has ended whatever the store says: it ends in memory, so that the session is
    // seen idle and takes its next message once this end is written.
    refused = true;
    break;
  }
  std::lock_guard lock(mu_);
  exec.run = completion.run;
  auto entry = sessions_.find(completion.session.id);
  if (entry != sessions_.end()) {
    entry->second.session = completion.session;
    if (refused) entry->second.unsettled = completion.Clone();
  }
  return Outcome{completion.run.status, completion.run.message};
}

// Gives an empty optional when the store took the completion, an outcome when the stored run had
// already ended, and an error when the completion was refused. Call it without mu_, since it
// sleeps and takes the mutex itself.
Result<std::optional<Coordinator::Outcome>> Coordinator::PersistCompletion(
    const Context& ctx, RunExecution& exec, const RunCompletion& completion, bool may_rebuild) {
  Error last;
  std::chrono::milliseconds backoff = kCompletionFirstBackoff;
  for (int attempt = 1; attempt <= kCompletionAttempts; ++attempt) {
    last = store_->FinishRun(ctx, completion.Clone());
    if (!last) return std::optional<Outcome>();
    if (Is(last, ErrRevisionConflict())) {
      // Someone else (a recovery) may have finished the run first: take what it stored.
      Result<Run> stored = store_->LoadRun(ctx, completion.run.session_id, completion.run.id);
      if (stored.ok() && stored->status.Terminal()) {
        Result<Session> session = store_->LoadSession(ctx, completion.session.id);
        if (session.ok()) {
          std::lock_guard lock(mu_);
          exec.run = stored->Clone();
          auto entry = sessions_.find(completion.session.id);
          if (entry != sessions_.end()) entry->second.session = session->Clone();
          return std::optional<Outcome>(Outcome{stored->status, stored->message});
        }
      }
      // The same swap would miss again; a session that moved on is built anew by the caller.
      if (may_rebuild && SessionMovedOn(completion)) return last;
      break;
    }
    if (attempt < kCompletionAttempts) {
      retry_time_->SleepUntil(retry_time_->Now() + backoff, std::stop_token());
      backoff = std::min(backoff * 2, kCompletionMaxBackoff);
    }
  }
  Log().Error(
      "agent run completion not persisted; the run ends in memory and its end is written again "
      "until the store takes it",
      {{"session_id", completion.run.session_id.String()},
       {"run_id", completion.run.id.String()},
       {"error", last.Message()}});
  return Errorf("persisting run completion: %w", last);
}

// Writes an end that the store refused earlier, with mu_ held through the store calls. Success
// means nothing is left to write: the store took it, another writer's version was loaded, or there
// was none. An error leaves unsettled in place for the next try.
Error Coordinator::SettleLocked(const Context& ctx, SessionExecution& entry) {
  if (!entry.unsettled) return Error();
  if (!store_) {
    entry.unsettled.reset();
    return Error();
  }
  // Refers into unsettled, so the reset has to come after its last use.
  const RunCompletion& completion = *entry.unsettled;
  Error err = store_->FinishRun(ctx, completion.Clone());
  if (!err) {
    Log().Info("agent run completion written after the store had refused it",
               {{"session_id", completion.run.session_id.String()},
                {"run_id", completion.run.id.String()}});
    entry.unsettled.reset();
    return Error();
  }
  // Repeating the same write would meet the same conflict, so that case is settled below by
  // reading; other errors are left for a later try.
  if (!Is(err, ErrRevisionConflict())) return err;
  // Another writer (a recovery) moved the session on meanwhile: what it stored stands.
  Result<Session> stored = store_->LoadSession(ctx, completion.session.id);
  if (!stored.ok()) return stored.error();
  if (Result<Run> run = store_->LoadRun(ctx, completion.run.session_id, completion.run.id);
      run.ok()) {
    if (std::shared_ptr<RunExecution> exec = RunShared(run->id)) exec->run = run->Clone();
  }
  entry.session = std::move(stored).value();
  entry.unsettled.reset();
  return Error();
}

Error Coordinator::SettleSession(const Context& ctx, const SessionID& session) {
  std::lock_guard lock(mu_);
  auto entry = sessions_.find(session);
  if (entry == sessions_.end()) return Error();
  return SettleLocked(ctx, entry->second);
}

// Keeps the run's thread trying until the end is written. The mutex is held for each attempt and
// free during the waits, so each round checks again: StartRun may have settled this end meanwhile,
// or unsettled may belong to a later run.
void Coordinator::SettleUntilTaken(const SessionID& session, const RunID& run) {
  const Context ctx = Context::Background();
  std::chrono::milliseconds backoff = kSettleFirstBackoff;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (Closing()) return;
      auto entry = sessions_.find(session);
      if (entry == sessions_.end() || !entry->second.unsettled ||
          entry->second.unsettled->run.id != run) {
        return;
      }
      if (!SettleLocked(ctx, entry->second)) return;
    }
    // Waits on the token of settle_stop_, so a stop request can end even a five-second pause.
    if (!retry_time_->SleepUntil(retry_time_->Now() + backoff, settle_stop_.get_token())) return;
    backoff = std::min(backoff * 2, kSettleMaxBackoff);
  }
}

// True when the revision changed but the run still owns the session, as when a title raises 7 to 8
// during the store call; a completion built on 8 can then succeed. With the revision still 7,
// building again would give the store the same revisions.
bool Coordinator::SessionMovedOn(const RunCompletion& completion) {
  std::lock_guard lock(mu_);
  auto entry = sessions_.find(completion.session.id);
  return entry != sessions_.end() &&
         entry->second.session.revision != completion.expected_session_revision &&
         entry->second.session.active_run_id == completion.run.id;
}

// Ends a run that was admitted but got no thread, in the order Execute uses: mailboxes,
// completion, publisher, scope, waiters. Call it without mu_, which its steps take. A refused
// completion stays in unsettled for the next use of the session.
Error Coordinator::FailAdmission(const std::shared_ptr<RunExecution>& exec, const Error& cause) {
  exec->interactions->Close();
  exec->inputs->Close();
  Result<Outcome> committed =
      CommitRunCompletion(*exec, std::nullopt, Outcome{kRunFailed, cause.Message()});
  exec->publisher->Close();
  exec->scope.Close(Context::Background()).Ignore();
  FinalizeExecution(*exec, Join(cause, committed.error()));
  std::lock_guard lock(mu_);
  --work_;
  work_cv_.notify_all();
  return exec->err;
}

// Sets err before done fires, so whoever wakes finds the final error. Call it without mu_, which
// it takes itself.
void Coordinator::FinalizeExecution(RunExecution& exec, const Error& err) {
  // Even a completion that was not stored gives the lease up: another instance then
  // recovers the run rather than it staying running.
  if (leases_) leases_->Release(exec.run);
  std::lock_guard lock(mu_);
  exec.err = err;
  // The closed scope is no longer needed and every run stays in memory: let its node go. The
  // engine's result (its final answer, as long as the answer) is not kept either: the journal
  // has it.
  exec.scope = kernel::Scope();
  exec.done.Fire();
}

// Stops a run whose lease was lost. Runs that are unknown, ended or already marked are left alone,
// so a repeated notice does nothing. The publisher closes before the scope, ahead of whatever the
// engine does while it stops.
void Coordinator::AbandonRun(const RunID& run) {
  kernel::Scope scope;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<RunExecution> exec = RunShared(run);
    if (!exec || exec->lease_lost || exec->done.Fired()) return;
    exec->lease_lost = true;
    exec->publisher->Close();
    // Copied because FinalizeExecution clears exec->scope, and closed outside the mutex, which the
    // run's thread needs to finish.
    scope = exec->scope;
  }
  Log().Warn("agent run stopped: its lease could not be kept, another instance will end it",
             {{"run_id", run.String()}});
  // Begins the close without waiting for the engine to stop: the run's thread finishes it.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  scope.Close(ended).Ignore();
}

Result<Coordinator::ProjectExecution*> Coordinator::ProjectLocked(const ProjectID& project) {
  auto it = projects_.find(project);
  if (it != projects_.end()) return &it->second;
  Result<kernel::Scope> scope = scope_.Child("agent-project:" + project.String());
  if (!scope.ok()) return Errorf("creating project scope: %w", scope.error());
  return &projects_.emplace(project, ProjectExecution{.scope = *scope}).first->second;
}

// Finds a session in memory or loads it, and applies the account check. Memory is first brought up
// to date: a refused end is tried again, then a session shared through leases is refreshed. One
// held in memory for another account is reported as not found.
Result<Coordinator::SessionExecution*> Coordinator::LoadSessionLocked(const Context& ctx,
                                                                      const SessionID& id) {
  const std::string account = AccountOf(ctx);
  auto it = sessions_.find(id);
  // Tried again on the way, as the run's own thread does: a session that is used sees its end
  // written as soon as the store takes it.
  if (it != sessions_.end() && it->second.unsettled) SettleLocked(ctx, it->second).Ignore();
  if (it != sessions_.end() && leases_ && store_) {
    // Another instance may have moved a session this one does not run: read it again.
    PLUVO_TRY(RefreshSharedSessionLocked(ctx, it->second));
  }
  if (it != sessions_.end()) {
    SessionExecution& entry = it->second;
    if (account.empty()) return &entry;
    if (entry.owner_known) {
      // As the store scopes its reads: another account's session is absent.
      if (entry.owner != account) return Errorf("%w: session %s", ErrNotFound(), id.String());
      return &entry;
    }
    // Loaded for no account: only the store knows its owner.
    if (!store_) return Errorf("%w: session %s", ErrNotFound(), id.String());
    // Read only so that the store can apply its own owner check through ctx. The loaded copy is
    // dropped and the account remembered, so later calls can be decided from memory.
    if (Result<Session> owned = store_->LoadSession(ctx, id); !owned.ok()) {
      return Errorf("loading persisted session %s: %w", id.String(), owned.error());
    }
    entry.owner = account;
    entry.owner_known = true;
    return &entry;
  }
  if (!store_) return Errorf("%w: session %s", ErrNotFound(), id.String());
  Result<Session> loaded = store_->LoadSession(ctx, id);
  if (!loaded.ok()) return Errorf("loading persisted session %s: %w", id.String(), loaded.error());
  if (Error err = loaded->Validate()) {
    return Errorf("validating persisted session %s: %w", id.String(), err);
  }
  if (loaded->id != id) {
    return Errorf("%w: persisted session id is %s, want %s", ErrInvalidArgument(),
                  loaded->id.String(), id.String());
  }
  PLUVO_ASSIGN_OR_RETURN(ProjectExecution * project, ProjectLocked(loaded->project_id));
  SessionExecution entry{
      .session = loaded->Clone(), .owner = account, .owner_known = !account.empty()};
  if (loaded->status == kSessionActive) {
    Result<kernel::Scope> scope = project->scope.Child("agent-session:" + id.String());
    if (!scope.ok()) return Errorf("creating loaded session scope: %w", scope.error());
    entry.scope = *scope;
  }
  return &sessions_.emplace(id, std::move(entry)).first->second;
}

// Replaces the held session with the stored one when their revisions differ. Skipped where memory
// leads: during a checkpoint, with an unwritten end, or while a run held here is still going.
Error Coordinator::RefreshSharedSessionLocked(const Context& ctx, SessionExecution& entry) {
  const Session& held = entry.session;
  // An end the store has not taken yet is newer than what the store holds.
  if (entry.checkpointing || entry.unsettled) return Error();
  if (!held.active_run_id.empty() && runs_.contains(held.active_run_id) &&
      !runs_.at(held.active_run_id)->done.Fired()) {
    return Error();
  }
  Result<Session> stored = store_->LoadSession(ctx, held.id);
  if (!stored.ok()) {
    return Errorf("loading persisted session %s: %w", held.id.String(), stored.error());
  }
  if (stored->revision == held.revision) return Error();
  PLUVO_TRY(stored->Validate());
  // A session held here as inactive may have become active in the store; it then needs a scope
  // before StartRun will accept it.
  if (stored->status == kSessionActive && !entry.scope) {
    PLUVO_ASSIGN_OR_RETURN(ProjectExecution * project, ProjectLocked(stored->project_id));
    Result<kernel::Scope> scope = project->scope.Child("agent-session:" + held.id.String());
    if (!scope.ok()) return Errorf("creating loaded session scope: %w", scope.error());
    entry.scope = *scope;
  }
  entry.session = std::move(stored).value();
  return Error();
}

Result<Coordinator::SessionExecution*> Coordinator::SessionForProjectLocked(
    const Context& ctx, const ProjectID& project, const SessionID& session) {
  PLUVO_ASSIGN_OR_RETURN(std::string project_text,
                         NormalizeIdentifier("project id", project.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string session_text,
                         NormalizeIdentifier("session id", session.String()));
  PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry, LoadSessionLocked(ctx, SessionID(session_text)));
  PLUVO_TRY(entry->session.AssertProject(ProjectID(project_text)));
  return entry;
}

// A run asked for under the wrong session is reported as not found, like one that does not exist.
// The raw pointer is owned through runs_, which Execute can erase from, so it should be used under
// mu_.
Result<Coordinator::RunExecution*> Coordinator::RunLocked(const SessionID& session,
                                                          const RunID& run) {
  PLUVO_ASSIGN_OR_RETURN(std::string session_text,
                         NormalizeIdentifier("session id", session.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string run_text, NormalizeIdentifier("run id", run.String()));
  auto it = runs_.find(RunID(run_text));
  if (it == runs_.end() || it->second->run.session_id.String() != session_text) {
    return Errorf("%w: run %s", ErrNotFound(), run_text);
  }
  return it->second.get();
}

// Gives shared ownership, so the record stays alive after mu_ is released even if runs_ drops it.
// Null when the run is not in memory; the id is looked up as given, without normalising.
std::shared_ptr<Coordinator::RunExecution> Coordinator::RunShared(const RunID& run) {
  auto it = runs_.find(run);
  return it == runs_.end() ? nullptr : it->second;
}

}  // namespace pluvo::agent
