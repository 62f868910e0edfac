/*
 * Turns the end of a run into one journaled event and sends it to live listeners. Publish attempts
 * a delivery at once for a single run, while a worker thread polls the store for whatever is still
 * due; both claim a delivery under a timed lease and pass it to Deliver. Deliver appends, fans out
 * and then acknowledges, so a delivery cut short can be claimed again and the append has to
 * recognise repeats by event id. mu_ covers only starting, closing and waking the worker, not the
 * deliveries themselves.
 */
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"

#include <unistd.h>

#include "packages/agent/word.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentevents/normalize.h"

namespace pluvo::service::agentapp {
namespace {

constexpr std::string_view kStoppedByUser = "agent.run.stopped_by_user";
constexpr size_t kMaxErrorTextBytes = 1000;

// Zero and negative values both mean unset, so no interval or delay can be switched off by passing
// 0.
template <typename D>
D OrDefault(std::chrono::nanoseconds value, D fallback) {
  return value.count() > 0 ? std::chrono::duration_cast<D>(value) : fallback;
}

std::string ErrorText(const Error& err) {
  std::string text = strings::TrimSpaceCopy(err.Message());
  if (text.size() > kMaxErrorTextBytes) text.resize(kMaxErrorTextBytes);
  return text;
}

bool IsTerminalType(std::string_view type) {
  return type == agentcontracts::kTypeRunCompleted || type == agentcontracts::kTypeRunFailed ||
         type == agentcontracts::kTypeRunCancelled;
}

}  // namespace

// Gives nullopt for any status other than the three endings, which TerminalAgentEvent treats as an
// invalid delivery. A failed run shows its own message, and the fixed text only when that is
// blank: "disk full" passes through unchanged, "  " does not.
std::optional<TerminalEventText> TerminalTextFor(std::string_view run_status,
                                                 std::string_view message) {
  if (run_status == pluvo::agent::kRunSucceeded) {
    return TerminalEventText{.type = agentcontracts::kTypeRunCompleted,
                             .message = "Agent 运行已完成。"};
  }
  if (run_status == pluvo::agent::kRunFailed) {
    return TerminalEventText{
        .type = agentcontracts::kTypeRunFailed,
        .message = strings::TrimSpace(message).empty() ? "Agent 运行失败。" : std::string(message),
        .phase = agentcontracts::kPhaseCommentary};
  }
  if (run_status == pluvo::agent::kRunCancelled) {
    // An exact match: any other message on a cancelled run, even this one with a space added,
    // counts as an interruption and leaves the stop reason empty.
    const bool user = message == kStoppedByUser;
    return TerminalEventText{.type = agentcontracts::kTypeRunCancelled,
                             .message = user ? "已停止。" : "Agent 运行已中断。",
                             .phase = agentcontracts::kPhaseCommentary,
                             .stop_reason = user ? "user" : ""};
  }
  return std::nullopt;
}

// Takes id, time and text from the stored delivery and never from the clock, so a repeated
// delivery builds the same event and the append can recognise it. A blank id, a run that has not
// ended or a missing completion time is an error.
Result<agentcontracts::AgentEvent> TerminalAgentEvent(
    const repository::agents::AgentTerminalEventDelivery& delivery) {
  const pluvo::agent::Run& run = delivery.run;
  std::optional<TerminalEventText> text = TerminalTextFor(run.status.String(), run.message);
  const std::string id = strings::TrimSpaceCopy(delivery.event_id);
  if (id.empty() || !text || !run.completed_at) {
    return Errorf("building terminal Agent event: invalid delivery for run %s", run.id.String());
  }
  const std::string& project = run.project_id.String();
  // A run of the "global" project is journaled with an empty project id.
  agentcontracts::AgentEvent event{.id = id,
                                   .session_id = run.session_id.String(),
                                   .project_id = project == "global" ? "" : project,
                                   .type = std::string(text->type),
                                   .message = std::move(text->message),
                                   .stop_reason = std::string(text->stop_reason),
                                   .created_at = FormatRFC3339Nano(*run.completed_at),
                                   .run_id = run.id.String(),
                                   .phase = std::string(text->phase)};
  return agentevents::NormalizeAgentEventSemantics(std::move(event));
}

Result<std::unique_ptr<TerminalEventDispatcher>> TerminalEventDispatcher::Create(
    TerminalEventDispatcherOptions options) {
  if (!options.store || !options.append_once || !options.publish_persisted) {
    return Error("creating terminal event dispatcher: dependencies are incomplete");
  }
  std::unique_ptr<TerminalEventDispatcher> d(new TerminalEventDispatcher(std::move(options)));
  // Checked after construction because the constructor fills in the defaults: a base delay set
  // alone may exceed the default maximum.
  if (d->max_retry_delay_ < d->base_retry_delay_) {
    return Error(
        "creating terminal event dispatcher: maximum retry delay is shorter than base delay");
  }
  return d;
}

TerminalEventDispatcher::TerminalEventDispatcher(TerminalEventDispatcherOptions options)
    : store_(std::move(options.store)),
      append_once_(std::move(options.append_once)),
      publish_persisted_(std::move(options.publish_persisted)),
      owner_(strings::TrimSpaceCopy(options.owner)),
      poll_interval_(
          OrDefault(options.poll_interval, std::chrono::nanoseconds(kTerminalPollInterval))),
      lease_duration_(
          OrDefault(options.lease_duration, std::chrono::nanoseconds(kTerminalLeaseDuration))),
      base_retry_delay_(
          OrDefault(options.base_retry_delay, std::chrono::nanoseconds(kTerminalBaseRetryDelay))),
      max_retry_delay_(
          OrDefault(options.max_retry_delay, std::chrono::nanoseconds(kTerminalMaxRetryDelay))),
      now_(options.now ? std::move(options.now)
                       : std::function<Time()>([] { return Time::Now(); })) {
  // The time is added to the pid because a restarted process can get the same pid again, and
  // leases are claimed under this name.
  if (owner_.empty()) {
    owner_ = Sprintf("%s%d-%d", kTerminalEventIDPrefix, static_cast<int64_t>(::getpid()),
                     Time::Now().UnixNano());
  }
}

// Works without a prior Close, and also after one that gave up waiting. The join is needed because
// the worker uses the members, and destroying a joinable std::thread ends the process.
TerminalEventDispatcher::~TerminalEventDispatcher() {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Outside the lock: the worker's wake-up on cancellation takes it.
  if (cancel) (*cancel)();
  if (worker_.joinable()) worker_.join();
}

// A second Start, or one after Close, does nothing and reports success. The worker's context
// derives from ctx, so cancelling ctx ends the worker too. The lock is held throughout, so Close
// cannot see started_ set while cancel_ is still missing.
Error TerminalEventDispatcher::Start(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (started_ || closed_) return Error();
  started_ = true;
  auto [worker_ctx, cancel] = WithCancel(ctx);
  Result<std::thread> worker = StartThread<std::thread>([this, c = worker_ctx] { Work(c); });
  if (!worker.ok()) {
    // Taken back so that a later Start can try again.
    started_ = false;
    cancel();
    return worker.error();
  }
  cancel_ = cancel;
  worker_ = std::move(*worker);
  return Error();
}

// The flag outlasts the notification: a signal that arrives while the worker is draining makes its
// next wait return at once. Several signals before that wait count as one.
void TerminalEventDispatcher::Signal() {
  std::lock_guard lock(mu_);
  signalled_ = true;
  wake_.notify_all();
}

void TerminalEventDispatcher::Work(Context ctx) {
  // A cancel of the context wakes the wait below.
  CancelRegistration wake_on_cancel = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  // Drains before the first wait, so deliveries left due by an earlier process are picked up
  // without waiting a poll interval. A failed pass is only logged; the next one comes after the
  // interval or a signal.
  while (!ctx.Done()) {
    Error err = Drain(ctx);
    if (err && !ctx.Done()) {
      Log().Warn("terminal Agent event delivery failed",
                 {{"owner", owner_}, {"error", err.Message()}});
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, poll_interval_, [&] { return signalled_ || ctx.Done(); });
    signalled_ = false;
  }
  std::lock_guard lock(mu_);
  // Set under the lock as the worker's last step; Close waits for this flag, not for the thread
  // itself, which the destructor joins.
  worker_done_->store(true);
  done_cv_.notify_all();
}

// Only the first call cancels the worker, but later calls wait for it as well. If ctx ends first,
// its error is returned while the worker may still be running. closed_ also turns any later Start
// into a no-op.
Error TerminalEventDispatcher::Close(const Context& ctx) {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      cancel = cancel_;
    }
    if (!started_) return Error();
  }
  if (cancel) (*cancel)();
  std::unique_lock lock(mu_);
  while (!worker_done_->load()) {
    if (ctx.Done()) return ctx.Err();
    // The short wait is what lets the loop notice that ctx has ended, since nothing notifies
    // done_cv_ for that.
    done_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return Error();
}

// Returns an error only for an event that is not a run's end or has no run id. Store and delivery
// failures are logged and left to the worker. From the event only the run id is used; what gets
// journaled comes from the claimed delivery.
Error TerminalEventDispatcher::Publish(const agentcontracts::AgentEvent& event) {
  const std::string type = strings::TrimSpaceCopy(event.type);
  const std::string run_id = strings::TrimSpaceCopy(event.run_id);
  if (!IsTerminalType(type) || run_id.empty()) {
    return Errorf("publishing terminal event: invalid terminal event %q", event.type);
  }
  // The attempt is given no more time than the lease it claims, so it does not go on working long
  // after another claimant may have taken over.
  auto [ctx, cancel] = WithTimeout(Context::Background(),
                                   std::chrono::duration_cast<Clock::duration>(lease_duration_));
  const Time now = now_();
  Result<repository::agents::AgentTerminalEventClaim> claim = store_->ClaimTerminalEvent(
      ctx, pluvo::agent::RunID(run_id), owner_, now, now.Add(lease_duration_));
  if (!claim.ok()) {
    Signal();
    Log().Warn("claiming immediate terminal Agent event failed; background retry remains pending",
               {{"run_id", run_id}, {"error", claim.error().Message()}});
    return Error();
  }
  if (claim->claimed) {
    if (Error err = Deliver(ctx, claim->delivery)) {
      Signal();
      Log().Warn("immediate terminal Agent event delivery failed; background retry remains pending",
                 {{"run_id", run_id}, {"error", err.Message()}});
    }
    return Error();
  }
  // Nothing was claimed here, so the worker is woken to look for itself.
  Signal();
  return Error();
}

// Stops at the first error and leaves the rest to the next pass. Deliver reports success once it
// has recorded a retry, so an append that keeps failing does not block the deliveries behind it.
Error TerminalEventDispatcher::Drain(const Context& ctx) {
  for (int delivered = 0; delivered < kTerminalDrainBatch; ++delivered) {
    if (ctx.Done()) return ctx.Err();
    const Time now = now_();
    Result<repository::agents::AgentTerminalEventClaim> claim =
        store_->ClaimNextTerminalEvent(ctx, owner_, now, now.Add(lease_duration_));
    if (!claim.ok()) return Errorf("claiming pending terminal event delivery: %w", claim.error());
    if (!claim->claimed) return Error();
    PLUVO_TRY(Deliver(ctx, claim->delivery));
  }
  Signal();  // more may be due: the next pass starts at once
  return Error();
}

// Doubles the base for each attempt after the first. With a base of 1 s and a maximum of 10 s,
// attempts 1 to 4 wait 1, 2, 4 and 8 s, and attempt 5 onwards 10 s. Comparing with half the
// maximum before doubling keeps the value from overflowing and ends the loop early for large
// attempt numbers. Attempt 0 gives the base as well.
std::chrono::nanoseconds TerminalEventDispatcher::RetryDelay(uint64_t attempt) const {
  std::chrono::nanoseconds delay = base_retry_delay_;
  for (uint64_t i = 1; i < attempt; ++i) {
    if (delay > max_retry_delay_ / 2) return max_retry_delay_;
    delay *= 2;
  }
  return std::min(delay, max_retry_delay_);
}

// Handles each receipt in two steps, first the journal and then the receipt's state, and stops at
// the first error so that Deliver can put the whole delivery off. Running it again is expected:
// the event ids derive from the receipt ids, so a message already journaled is not shown twice.
Error TerminalEventDispatcher::NoteUntakenInputs(const Context& ctx, const pluvo::agent::Run& run) {
  const std::string session = run.session_id.String();
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::agents::AgentPendingMessageModel> untaken,
                         store_->UntakenRunInputs(ctx, session, run.id.String()));
  const std::string& project = run.project_id.String();
  for (const repository::agents::AgentPendingMessageModel& receipt : untaken) {
    // The message that started the run: untaken when the run stopped before its engine took
    // it. One a run that succeeded did take, whatever its receipt could not record.
    const bool started_run = receipt.state == "admitted";
    if (started_run && run.status == pluvo::agent::kRunSucceeded) continue;
    Result<agentcontracts::AgentMessageRequest> request =
        internal::DecodeMessagePayload(receipt.payload_json);
    if (!request.ok()) return Errorf("reading untaken message %s: %w", receipt.id, request.error());
    // An id of its own: sent again, the message is a new turn's, journaled under its id. The
    // message that started the run takes the place of the one shown when it was admitted.
    agentcontracts::AgentEvent user{
        .id = "agent-user-" + receipt.id + "-not-delivered",
        .session_id = session,
        .project_id = project == "global" ? "" : project,
        .type = std::string(agentcontracts::kTypeUserMessage),
        .message = UserMessageDisplayText(*request),
        .created_at = FormatRFC3339Nano(Time::FromUnixMilli(receipt.created_at)),
        .run_id = run.id.String(),
        .turn_id = run.id.String(),
        .item_id = started_run ? receipt.id : receipt.id + "-not-delivered"};
    user.metadata = internal::SteerMetadata(request->display_metadata, /*taken=*/false);
    PLUVO_ASSIGN_OR_RETURN(auto appended, append_once_(std::move(user)));
    // Only a new entry is sent to live listeners. A failed send is just logged, because the
    // journal already has the message.
    if (appended.second) {
      if (Error err = publish_persisted_(std::move(appended.first))) {
        Log().Warn("untaken message live fan-out failed",
                   {{"session_id", session}, {"message_id", receipt.id}, {"error", err.Message()}});
      }
    }
    // Rejected, the same request may be sent again and starts a turn of its own.
    PLUVO_TRY(store_
                  ->UpdateMessageReceipt(WithoutCancel(ctx), session, receipt.id,
                                         {"steering", "submitted", "unknown", "admitted"},
                                         "rejected", run.id.String())
                  .error());
  }
  return Error();
}

// Success means the delivery was published, given up, or had its next attempt recorded; an error
// means its state could not be settled here. Each state write carries the claim's lease owner and
// token, and a false answer is taken to mean that the lease has passed on.
Error TerminalEventDispatcher::Deliver(const Context& ctx,
                                       const repository::agents::AgentTerminalEventDelivery& d) {
  const pluvo::agent::RunID& run = d.run.id;
  Result<agentcontracts::AgentEvent> event = TerminalAgentEvent(d);
  if (!event.ok()) {
    // The event is built from stored data alone, so trying again seldom helps. Below the limit the
    // error is returned without recording a retry time; from the limit on, the delivery is marked
    // as failed for good.
    if (d.attempt < kTerminalMaxUndeliverableAttempts) return event.error();
    Result<bool> failed = store_->FailTerminalEvent(ctx, run, d.lease_owner, d.lease_token, now_(),
                                                    ErrorText(event.error()));
    if (!failed.ok()) {
      return Join(event.error(),
                  Errorf("persisting terminal Agent event failure: %w", failed.error()));
    }
    if (*failed) {
      Log().Error("terminal Agent event given up", {{"run_id", run.String()},
                                                    {"attempt", static_cast<int64_t>(d.attempt)},
                                                    {"error", event.error().Message()}});
    }
    return Error();
  }
  // A message acknowledged while the run went on but never taken in by it is shown in the
  // chat, before the run's end, as not delivered: the user sees it and may send it again.
  // Failing that, the delivery is retried as a failed append would be.
  Error noted = NoteUntakenInputs(ctx, d.run);
  // When noting the messages failed, append_once_ is not called at all, so the run's end cannot be
  // journaled ahead of them. Both failures then take the same retry path.
  Result<std::pair<agentcontracts::AgentEvent, bool>> appended =
      noted ? Result<std::pair<agentcontracts::AgentEvent, bool>>(noted) : append_once_(*event);
  if (!appended.ok()) {
    const Time now = now_();
    Result<bool> retried =
        store_->RetryTerminalEvent(ctx, run, d.lease_owner, d.lease_token, now,
                                   now.Add(RetryDelay(d.attempt)), ErrorText(appended.error()));
    if (!retried.ok()) {
      return Join(Errorf("appending terminal Agent event: %w", appended.error()),
                  Errorf("persisting terminal Agent event retry: %w", retried.error()));
    }
    if (!*retried) {
      return Errorf("appending terminal Agent event: %w; retry lease was lost", appended.error());
    }
    return Error();
  }
  auto& [stored, fresh] = *appended;
  // Not fresh means an earlier attempt already journaled the event but was not acknowledged; only
  // the acknowledgement is left to do.
  if (fresh) {
    if (Error err = publish_persisted_(stored)) {
      Log().Warn("persisted terminal Agent event live fan-out failed",
                 {{"event_id", stored.id},
                  {"session_id", stored.session_id},
                  {"run_id", stored.run_id},
                  {"error", err.Message()}});
    }
  }
  // Once journalled and fanned out, the acknowledgement outlives a Close: left undone, the row
  // would hold its session's next message back until the lease expired after a restart.
  auto [ack_ctx, ack_cancel] =
      WithTimeout(WithoutCancel(ctx), std::chrono::duration_cast<Clock::duration>(lease_duration_));
  Result<bool> acked =
      store_->MarkTerminalEventPublished(ack_ctx, run, d.lease_owner, d.lease_token, now_());
  ack_cancel();
  if (!acked.ok()) return Errorf("acknowledging terminal Agent event: %w", acked.error());
  // The event is in the journal by now, so whoever holds the lease next finds it there and only
  // has to acknowledge it.
  if (!*acked) return Error("acknowledging terminal Agent event: delivery lease was lost");
  return Error();
}

}  // namespace pluvo::service::agentapp
