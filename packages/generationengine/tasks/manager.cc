/*
 * Keeps stored tasks, their queue tickets and the threads that run them in step, from recovery to
 * shutdown. Start reads back stored tasks, settles the uncertain ones, enqueues them and launches
 * a thread per ticket; Submit takes the same last steps for a new record, and with leases
 * AdoptLoop does so for tasks whose holder is gone. Operations on tasks enter through Admit, which
 * counts them in wg_, and closing waits for that count to reach zero. mu_ guards tickets, active
 * ids, held leases and the order counter, and is taken before lifecycle_mu_, which guards the
 * state.
 */
#include "packages/generationengine/tasks/manager.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/thread_start.h"
#include "packages/base/thrown_text.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/tasks/guarded_call.h"
#include "packages/generationengine/tasks/task_rules.h"

namespace pluvo::generationengine::tasks {
namespace {

// ReadRecoverable also takes this as the mark of a full page: a shorter page cannot have cut a run
// of equal orders in two.
constexpr int kRecoveryPage = 128;

}  // namespace

const Error& ErrManagerNotStarted() {
  static const Error err = Sentinel("task manager has not started", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrManagerStarting() {
  static const Error err = Sentinel("task manager is starting", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrManagerClosed() {
  static const Error err = Sentinel("task manager is closing or closed", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrRecoveryPanic() {
  static const Error err = Sentinel("task recovery panic", ErrorKind::kInternal);
  return err;
}

Result<std::unique_ptr<Manager>> NewManager(const Context& ctx, runtime::Registry* registry,
                                            std::shared_ptr<Store> store,
                                            std::chrono::nanoseconds interval,
                                            TaskLeaseOptions leases) {
  if (!registry || !store) return Error("registry and task store are required");
  if (interval.count() <= 0) interval = std::chrono::seconds(1);
  // Without a positive pause AdoptLoop would read the store round after round with no rest.
  if (leases.adopt_every.count() <= 0) leases.adopt_every = std::chrono::seconds(5);
  // The constructor is private and open to this function as a friend, which make_unique is not.
  return std::unique_ptr<Manager>(
      new Manager(ctx, registry, std::move(store), interval, std::move(leases)));
}

// The registry is borrowed and must outlive the manager. The two cast pointers are views of store_
// and stay null when the store lacks that interface; ReadRecoverable and Busy then fall back to
// List.
Manager::Manager(const Context& ctx, runtime::Registry* registry, std::shared_ptr<Store> store,
                 std::chrono::nanoseconds interval, TaskLeaseOptions leases)
    : registry_(registry),
      store_(std::move(store)),
      busy_store_(dynamic_cast<BusyStore*>(store_.get())),
      recovery_store_(dynamic_cast<RecoveryStore*>(store_.get())),
      interval_(interval),
      leases_(std::move(leases)) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // The callback holds a bare this, so the destructor takes it back before anything else.
  if (leases_.leases) leases_.leases->OnLost([this](const std::string& id) { Abandon(id); });
}

// The order matters: first no new lease callback can be installed on this object, then Close waits
// without a deadline. close_done_ fires as the closer's last step and a thread may lower wg_
// shortly before it returns, so both kinds of thread still have to be joined.
Manager::~Manager() {
  if (leases_.leases) leases_.leases->OnLost(nullptr);
  Close(Context::Background()).Ignore();
  if (closer_.joinable()) closer_.join();
  threads_.JoinAll();
}

// Admit, Start and Launch call this under lifecycle_mu_ after checking the state, so the count
// cannot rise from zero once closing has begun.
void Manager::WgAdd() {
  std::lock_guard lock(wg_mu_);
  ++wg_;
}

void Manager::WgDone() {
  std::lock_guard lock(wg_mu_);
  // Notified under the lock: a waiter that sees zero may let the manager be destroyed, so wg_cv_
  // must not be touched after unlocking.
  if (--wg_ == 0) wg_cv_.notify_all();
}

Error Manager::SetExecutionContextBinder(ExecutionContextBinder binder) {
  std::lock_guard lock(lifecycle_mu_);
  if (state_ != State::kNew)
    return Error("execution context binder must be installed before Start");
  binder_ = std::move(binder);
  return {};
}

// Lets a call in and ties its context to both the caller's and the manager's. Before Start, calls
// that pass needs_started = false, such as Get, are admitted while Submit is refused; during Start
// both are refused. On success the caller must run release once, which ReleaseOnExit does.
Result<Manager::Call> Manager::Admit(const Context& ctx, bool needs_started) {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (state_ >= State::kClosing || ctx_.Done()) return ErrManagerClosed();
    if (state_ == State::kStarting) return ErrManagerStarting();
    if (state_ == State::kNew && needs_started) return ErrManagerNotStarted();
    if (ctx.Done()) return ctx.Err();
    // Counted under the same lock as the state check; otherwise closing could see zero between the
    // two and finish with this call still running.
    WgAdd();
  }
  try {
    auto [call_ctx, cancel] = WithCancel(ctx);
    // Held through a shared pointer, the registration can sit in a closure that std::function must
    // be able to copy.
    auto link = std::make_shared<CancelRegistration>(ctx_.AfterCancel([cancel] { cancel(); }));
    return Call{.ctx = call_ctx, .release = [this, cancel, link] {
                  link->Stop();
                  cancel();
                  // Last, because the manager may be gone as soon as the count reaches zero.
                  WgDone();
                }};
  } catch (...) {
    WgDone();
    throw;
  }
}

// Only the first call acts. The state changes before the contexts are cancelled, so nothing new is
// admitted or launched while the work in flight ends. The waiting is left to a thread of its own,
// since lifecycle_mu_ is held here and Close must be able to give up when its context ends.
void Manager::BeginClosingLocked() {
  if (state_ >= State::kClosing) return;
  state_ = State::kClosing;
  cancel_();
  Result<std::thread> closer = StartThread<std::thread>([this] { FinishClosing(); });
  if (closer.ok()) {
    closer_ = std::move(*closer);
  } else {
    // No thread to wait on the task threads: the next Close does it, outside this lock.
    close_here_ = true;
  }
}

// Runs once, on the closer thread or inside one Close. Leases go back only after the count is
// zero, since a lease released earlier would let another process run a task that still has a
// thread here.
void Manager::FinishClosing() {
  {
    std::unique_lock lock(wg_mu_);
    wg_cv_.wait(lock, [&] { return wg_ == 0; });
  }
  // Leases still held when every thread has ended go back to the other processes.
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    // Copied because ReleaseLease takes mu_ itself and erases from held_.
    held.assign(held_.begin(), held_.end());
  }
  for (const std::string& id : held) ReleaseLease(id);
  {
    std::lock_guard lock(lifecycle_mu_);
    state_ = State::kClosed;
  }
  close_done_.Fire();
}

Error Manager::Close(const Context& ctx) {
  bool here = false;
  {
    std::lock_guard lock(lifecycle_mu_);
    BeginClosingLocked();
    // The exchange hands the waiting to one caller; concurrent ones find false and wait on
    // close_done_.
    here = std::exchange(close_here_, false);
  }
  if (here) FinishClosing();
  // A close that has finished answers success even when ctx has already ended.
  if (close_done_.Fired()) return {};
  return close_done_.WaitOrEnd(ctx) ? Error() : ctx.Err();
}

bool Manager::Registered(const std::string& plugin_id) const {
  return registry_->HasPlugin(plugin_id);
}

Result<Context> Manager::Bind(const Context& ctx, const std::string& id) const {
  ExecutionContextBinder binder;
  {
    std::lock_guard lock(lifecycle_mu_);
    // Copied so that the hook runs without lifecycle_mu_, which Admit and Close need.
    binder = binder_;
  }
  if (!binder) return ctx;
  return internal::GuardedCall([&] { return binder(ctx, id); });
}

// Applies rule to a fresh copy of the record and writes it back only if nobody wrote in between.
// With revision 7 read, it writes 8 on condition that 7 is still stored; if another writer got
// there first, the conflict sends it round to read 8 and write 9. The rule may therefore run
// several times and must depend on nothing but the task it is given. An error from the rule ends
// the call with nothing written.
Result<Task> Manager::Change(const Context& ctx, const std::string& id, const Rule& rule) {
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(Task task, store_->Get(ctx, id));
    const uint64_t read = task.revision;
    PLUVO_TRY(rule(task));
    task.revision = read + 1;
    task.updated_at = StatusTime{Time::Now()};
    // The position is worked out from the ticket on each answer, in Decorated, and is not kept in
    // the record.
    task.queue_position = 0;
    Error err = store_->Update(ctx, task, read);
    if (!err) return task;
    if (!Is(err, ErrRevisionConflict())) return err;
  }
}

// A settlement a recovered task needs before it runs again, or none.
Manager::Rule Manager::Settlement(const Task& task) const {
  if (task.status == kStatusSubmitting) {
    // Stopped between the grant and a recorded remote id: it may have been submitted.
    return [](Task& t) {
      t.status = std::string(kStatusUnknown);
      t.issue = std::string(kIssueReceiptMissing);
      return Error();
    };
  }
  // Without a provider task id or its plug-in there is nothing through which the remote
  // cancellation could be followed up, so pending would never end.
  if (task.status == kStatusCanceled && task.remote_cancellation == kRemotePending &&
      (task.ref.provider_task_id.empty() || !Registered(task.ref.plugin_id))) {
    return [](Task& t) {
      t.remote_cancellation = std::string(kRemoteUnknown);
      return Error();
    };
  }
  // An empty Rule, which Recover and Adopt test for before they write anything.
  return nullptr;
}

// Without a recovery store this is the plain, unfiltered list, and callers must cope with finished
// tasks in it. Otherwise it pages upwards by queue order to the high-water mark taken at the
// start.
Result<std::vector<Task>> Manager::ReadRecoverable(const Context& ctx) {
  std::vector<Task> entries;
  if (!recovery_store_) {
    PLUVO_ASSIGN_OR_RETURN(entries, store_->List(ctx));
    return entries;
  }
  // Processes sharing a store may give two tasks one order, and create tasks while this
  // reads: a full page that ends inside a run of equal orders is read again from that
  // order, and tasks newer than the high-water mark are their creator's.
  const bool shared = leases_.leases != nullptr;
  PLUVO_ASSIGN_OR_RETURN(uint64_t high, recovery_store_->RecoveryHighWater(ctx));
  {
    std::lock_guard lock(mu_);
    // Raised before any task is read, so new tasks are numbered above the stored ones.
    next_order_ = std::max(next_order_, high);
  }
  // A page read again from the same order repeats tasks already taken; their ids drop out here.
  std::set<std::string> ids;
  uint64_t after = 0;
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<Task> page,
                           recovery_store_->RecoveryPage(ctx, after, kRecoveryPage));
    if (page.empty()) break;
    const uint64_t first = page.front().queue_order;
    const bool full = page.size() >= static_cast<size_t>(kRecoveryPage);
    uint64_t last = after;
    bool beyond = false;
    for (Task& task : page) {
      if (shared && task.queue_order > high) {
        beyond = true;
        break;
      }
      // Alone on its store the orders rise strictly; shared they may repeat.
      const bool out_of_order =
          shared ? task.queue_order <= after || task.queue_order < last : task.queue_order <= last;
      // Refusing orders that do not advance also keeps a misbehaving page from looping forever.
      // Alone on its store, nothing submits while Start recovers, so an order above the mark is a
      // conflict too.
      if (!Recoverable(task) || out_of_order || task.queue_order > high) {
        return ErrRevisionConflict();
      }
      last = task.queue_order;
      if (ids.insert(task.id).second) entries.push_back(std::move(task));
    }
    if (beyond) break;
    // Say a full page runs from order 1 to 100: the next read starts after 99, so tasks numbered
    // 100 that did not fit are still found. Since first is above after and last above first, last
    // - 1 still moves forward. When the whole page has one order, stepping back would fetch the
    // same page again, hence the first != last test.
    after = shared && full && first != last ? last - 1 : last;
  }
  return entries;
}

// Checks each record before it claims or writes anything, then claims, restores queues, settles
// and sorts. An error anywhere fails the whole start; leases claimed by then are in held_, from
// which FinishClosing gives them back.
Result<std::vector<Task>> Manager::Recover(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<Task> entries, ReadRecoverable(ctx));
  const bool shared = leases_.leases != nullptr;
  std::set<uint64_t> seen;
  for (Task& task : entries) {
    PLUVO_TRY(ValidateTask(task));
    // Paging has already refused repeats; this catches them in records that came from List. Two
    // equal orders would leave the old waiting line undefined.
    if (!shared && !seen.insert(task.queue_order).second) {
      return Error("duplicate saved queue order");
    }
    std::lock_guard lock(mu_);
    next_order_ = std::max(next_order_, task.queue_order);
  }
  if (shared) {
    // Only the tasks no live process holds are this one's to run.
    std::vector<Task> mine;
    for (Task& task : entries) {
      Result<bool> claimed = leases_.leases->Claim(ctx, task.id);
      if (!claimed.ok()) return claimed.error();
      if (!*claimed) continue;
      {
        std::lock_guard lock(mu_);
        held_.insert(task.id);
      }
      mine.push_back(std::move(task));
    }
    entries = std::move(mine);
  }
  for (Task& task : entries) {
    if (tasks::Busy(task)) {
      PLUVO_ASSIGN_OR_RETURN(task.queue, registry_->RestoreQueue(task.queue, task.ref));
    }
  }
  for (Task& task : entries) {
    Rule settle = Settlement(task);
    if (!settle) continue;
    // Change returns the record as stored, which would replace the queue just restored in memory.
    QueueSpec restored = task.queue;
    PLUVO_ASSIGN_OR_RETURN(task, Change(ctx, task.id, settle));
    task.queue = restored;
  }
  // The id breaks ties between processes that gave out the same order: 4/"a" comes before 4/"b".
  // The tasks are enqueued in this sequence.
  std::sort(entries.begin(), entries.end(), [](const Task& a, const Task& b) {
    return a.queue_order != b.queue_order ? a.queue_order < b.queue_order : a.id < b.id;
  });
  return entries;
}

// A repeated call on a started manager succeeds and does nothing. A failed one cannot be retried,
// because FailStart closes the manager.
Error Manager::Start(const Context& ctx) {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (state_ >= State::kClosing || ctx_.Done()) return ErrManagerClosed();
    if (state_ == State::kStarting) return ErrManagerStarting();
    if (state_ == State::kStarted) return {};
    state_ = State::kStarting;
    WgAdd();
  }
  // Lowered on every way out, a throw included: Close waits for it.
  OnExit counted([this] { WgDone(); });
  Error err;
  try {
    err = RecoverAndLaunch(ctx);
  } catch (...) {
    err = Errorf("%w: %v", ErrRecoveryPanic(),
                 ThrownText(std::current_exception(), internal::kStepThrownText));
  }
  // The start is still counted here, so closing cannot finish before the leftover tickets are
  // dropped.
  if (err) FailStart();
  return err;
}

Error Manager::RecoverAndLaunch(const Context& ctx) {
  // Recovery gets a context that ends with the caller's or with Close. Unlink undoes the link when
  // the lambda is left, by a throw as well.
  Result<std::vector<Task>> recovered = [&] {
    auto [call_ctx, cancel] = WithCancel(ctx);
    CancelRegistration link = ctx_.AfterCancel([cancel = cancel] { cancel(); });
    struct Unlink {
      CancelRegistration& link;
      CancelFunc& cancel;
      ~Unlink() {
        link.Stop();
        cancel();
      }
    } unlink{link, cancel};
    return Recover(call_ctx);
  }();
  if (!recovered.ok()) return recovered.error();

  std::vector<std::string> settled;  // claimed, and not run here
  {
    // Held from the change to kStarted until the last launch: a Submit admitted in between waits
    // for mu_ and so lines up behind the recovered tasks. The lifecycle lock is let go earlier
    // because Launch takes it.
    std::lock_guard lock(mu_);
    {
      std::lock_guard lifecycle(lifecycle_mu_);
      if (state_ != State::kStarting || ctx_.Done()) return ErrManagerClosed();
      if (ctx.Done()) return ctx.Err();
      state_ = State::kStarted;
    }
    // Held slots first, then the waiting line in its old order.
    for (const Task& task : *recovered) {
      if (!task.slot_held || !Registered(task.ref.plugin_id)) continue;
      // Entered before the waiting tasks, so that none of them is placed while a slot still in use
      // is not yet counted.
      tickets_[task.id] = registry_->Enqueue(task.queue, /*admitted=*/true);
    }
    for (const Task& task : *recovered) {
      if (task.status != kStatusQueued || !Registered(task.ref.plugin_id)) continue;
      tickets_[task.id] = registry_->Enqueue(task.queue, /*admitted=*/false);
    }
    for (const Task& task : *recovered) {
      if (tickets_.count(task.id) != 0) {
        Launch(task.id);
      } else if (held_.count(task.id) != 0) {
        // Settled for good, or without its plug-in here: another round or process takes
        // what still needs running.
        settled.push_back(task.id);
      }
    }
    if (leases_.leases) {
      // Close may have begun since the state check, but Start's own count is still up, so this
      // cannot raise it from zero.
      WgAdd();
      try {
        threads_.Start([this] { AdoptLoop(); });
      } catch (...) {
        WgDone();
        throw;
      }
    }
  }
  // Done after mu_ is let go, since ReleaseLease locks it.
  for (const std::string& id : settled) ReleaseLease(id);
  return {};
}

// The callback for a lost lease. The id leaves held_ first, so closing will not give back a lease
// that another process may own by now. It is marked lost only while a thread runs here to notice
// it; the cancels then end that thread's wait or poll.
void Manager::Abandon(const std::string& id) {
  std::lock_guard lock(mu_);
  if (held_.erase(id) == 0) return;
  if (!active_.contains(id)) return;
  lost_.insert(id);
  for (auto* calls : {&polls_, &waiting_}) {
    if (auto it = calls->find(id); it != calls->end()) it->second();
  }
}

bool Manager::Lost(const std::string& id) {
  std::lock_guard lock(mu_);
  return lost_.contains(id);
}

// The caller must not hold mu_; Submit, which does, performs both steps itself. A throw from
// Release is dropped so that closing and adoption carry on.
void Manager::ReleaseLease(const std::string& id) {
  if (!leases_.leases) return;
  {
    std::lock_guard lock(mu_);
    held_.erase(id);
  }
  internal::GuardedCall([&] {
    leases_.leases->Release(id);
    return Error();
  }).Ignore();
}

void Manager::AdoptLoop() {
  OnExit done([this] { WgDone(); });
  // Pauses before the first round, as Start has just recovered what was there to take.
  while (!SleepFor(ctx_, leases_.adopt_every)) {
    // A failed round is tried again at the next.
    internal::GuardedCall([&] { return Adopt(ctx_); }).Ignore();
  }
}

// One round of taking over. The first error ends it, and tasks not yet reached wait for the next
// round.
Error Manager::Adopt(const Context& ctx) {
  // A cancel written by another process ends this one's wait for a slot.
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mu_);
    // Only ids are copied, so the store is read without mu_; the wait may end meanwhile, which is
    // why each id is looked up again before its cancel is called.
    for (const auto& [id, cancel] : waiting_) waiting.push_back(id);
  }
  for (const std::string& id : waiting) {
    Result<Task> task = store_->Get(ctx, id);
    if (!task.ok() || task->status == kStatusQueued) continue;
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(id); it != waiting_.end()) it->second();
  }

  PLUVO_ASSIGN_OR_RETURN(std::vector<Task> entries, ReadRecoverable(ctx));
  for (Task& task : entries) {
    {
      std::lock_guard lock(mu_);
      // A task whose lease was lost is gone from held_ but stays in active_ while its thread winds
      // down, and must not be started a second time.
      if (held_.count(task.id) != 0 || active_.count(task.id) != 0) continue;
    }
    // A record this build cannot run is left as it is, to whoever can.
    if (ValidateTask(task)) continue;
    PLUVO_ASSIGN_OR_RETURN(bool claimed, leases_.leases->Claim(ctx, task.id));
    if (!claimed) continue;
    {
      std::lock_guard lock(mu_);
      held_.insert(task.id);
      next_order_ = std::max(next_order_, task.queue_order);
    }
    // Gathers the ways out in one result, true when the lease is to be kept, so that one place
    // below gives it back.
    Result<bool> running = [&]() -> Result<bool> {
      if (tasks::Busy(task)) {
        PLUVO_ASSIGN_OR_RETURN(task.queue, registry_->RestoreQueue(task.queue, task.ref));
      }
      if (Rule settle = Settlement(task)) {
        QueueSpec restored = task.queue;
        PLUVO_ASSIGN_OR_RETURN(task, Change(ctx, task.id, settle));
        task.queue = restored;
      }
      std::lock_guard lock(mu_);
      {
        std::lock_guard lifecycle(lifecycle_mu_);
        if (state_ != State::kStarted) return ErrManagerClosed();
      }
      // Without its plug-in here it goes back, to be taken once one has it.
      if (!Registered(task.ref.plugin_id)) return false;
      if (task.slot_held) {
        tickets_[task.id] = registry_->Enqueue(task.queue, /*admitted=*/true);
      } else if (task.status == kStatusQueued) {
        tickets_[task.id] = registry_->Enqueue(task.queue, /*admitted=*/false);
      } else {
        return Recoverable(task);
      }
      Launch(task.id);
      return true;
    }();
    if (!running.ok() || !*running) ReleaseLease(task.id);
    if (!running.ok()) return running.error();
  }
  return Error();
}

void Manager::FailStart() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    BeginClosingLocked();
  }
  // A start that failed while launching leaves tickets no thread will release: they would keep
  // their slots and places in line from every other caller of the registry's queues.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (active_.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second.Release();
    it = tickets_.erase(it);
  }
}

// Needs the ticket in tickets_ beforehand; with none, or with a thread already active, it does
// nothing. The caller must not hold lifecycle_mu_, which is kept here from the state check through
// WgAdd so that closing cannot begin in between.
void Manager::Launch(const std::string& id) {
  if (active_.count(id) != 0) return;
  auto ticket = tickets_.find(id);
  if (ticket == tickets_.end()) return;
  std::lock_guard lifecycle(lifecycle_mu_);
  if (state_ != State::kStarted) {
    // Closing has begun: the place in line is given up, while the stored record stays as it is for
    // a later recovery.
    ticket->second.Release();
    tickets_.erase(ticket);
    return;
  }
  active_.insert(id);
  WgAdd();
  try {
    threads_.Start([this, id, t = ticket->second] { Run(id, t); });
  } catch (...) {
    // No thread took the task over: undo what its end would have undone.
    active_.erase(id);
    WgDone();
    ticket->second.Release();
    tickets_.erase(ticket);
    throw;
  }
}

// A queued task without a ticket here, for example one that another process holds, reports
// position 0.
Task Manager::Decorated(Task task) {
  task.queue_position = 0;
  if (task.status == kStatusQueued) {
    if (auto it = tickets_.find(task.id); it != tickets_.end()) {
      task.queue_position = it->second.Position();
    }
  }
  return task;
}

// Stores the record before it enqueues a ticket, so a process that stops in between leaves a
// queued task that recovery can find. The checks that need no store come first, and a known id is
// answered before the registry prepares anything.
Result<Task> Manager::Submit(const Context& ctx, const std::string& id, const Request& request) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Admit(ctx, /*needs_started=*/true));
  ReleaseOnExit release{call};
  if (!ValidTaskID(id)) {
    return Error("task ID must contain 1\u201380 letters, digits, underscores or hyphens");
  }
  if (!request.options.empty()) {
    return Error("durable tasks do not accept request Options; use plugin configuration");
  }
  Result<std::string> encoded = json::MarshalChecked(request);
  if (!encoded.ok() || encoded->size() > kMaxSavedInputBytes) {
    return Error("async input must be JSON serializable and at most 8 MiB");
  }
  Request copy;
  // What is prepared below is decoded from the very text that was hashed, so nothing that JSON
  // does not carry can slip into the task.
  PLUVO_TRY(json::UnmarshalComplete(*encoded, &copy));
  const std::string hash = RequestHash(*encoded);

  Result<Task> existing = store_->Get(call.ctx, id);
  if (existing.ok()) {
    if (existing->request_hash != hash) return ErrRevisionConflict();
    std::lock_guard lock(mu_);
    return Decorated(std::move(*existing));
  }
  // Only a definite not found leads to a new task; another store failure must not pass for
  // absence.
  if (!Is(existing.error(), ErrTaskNotFound())) return existing.error();
  PLUVO_ASSIGN_OR_RETURN(runtime::Submission submission, registry_->PrepareAsync(call.ctx, copy));

  // Held through Create and Launch, so tasks enter the line in the order they are numbered: 8 is
  // enqueued before 9.
  std::lock_guard lock(mu_);
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    // Closing may have begun since Admit, while the registry was preparing.
    if (state_ != State::kStarted || ctx_.Done()) return ErrManagerClosed();
  }
  if (leases_.leases && recovery_store_) {
    // Other processes number tasks in the same store.
    PLUVO_ASSIGN_OR_RETURN(uint64_t high, recovery_store_->RecoveryHighWater(call.ctx));
    next_order_ = std::max(next_order_, high);
  }
  // One more increment would wrap to 0 and put the new task ahead of those already waiting.
  if (next_order_ == std::numeric_limits<uint64_t>::max()) return Error("queue sequence exhausted");
  Task task;
  task.version = kTaskVersion;
  task.revision = 1;
  task.status = std::string(kStatusQueued);
  task.id = task.attempt_id = id;
  task.request_hash = hash;
  task.ref = submission.Ref();
  task.pending = submission.Pending();
  task.queue = registry_->QueueFor(task.ref);
  task.created_at = task.updated_at = StatusTime{Time::Now()};
  // A failed Create leaves a gap in the numbers, which does no harm because orders are only
  // compared.
  task.queue_order = ++next_order_;
  bool created = true;
  if (Error err = store_->Create(call.ctx, task)) {
    // A concurrent submission of the same request may have won.
    Result<Task> winner = store_->Get(ctx_, id);
    if (!winner.ok() || winner->request_hash != hash || ValidateTask(*winner)) return err;
    task = std::move(*winner);
    created = false;
  }
  next_order_ = std::max(next_order_, task.queue_order);
  // A concurrent Submit of the same id in this process may already have enqueued it; a second
  // ticket would take a second place.
  if (task.status == kStatusQueued && tickets_.count(id) == 0) {
    if (leases_.leases && held_.count(id) == 0) {
      // Run here only what this process holds: a task another process won, or whose lease
      // could not be written, is run by its holder or by whoever adopts it.
      Result<bool> leased = internal::GuardedCall([&]() -> Result<bool> {
        // The winner may be held by another process, so its lease is asked for and may be refused;
        // the lease of a task created here is simply taken.
        if (!created) return leases_.leases->Claim(call.ctx, id);
        PLUVO_TRY(leases_.leases->Acquire(call.ctx, id));
        return true;
      });
      if (!leased.ok() || !*leased) return Decorated(std::move(task));
      held_.insert(id);
    }
    Result<QueueSpec> spec = registry_->RestoreQueue(task.queue, task.ref);
    if (!spec.ok()) {
      if (leases_.leases) {
        held_.erase(id);
        leases_.leases->Release(id);
      }
      return spec.error();
    }
    tickets_[id] = registry_->Enqueue(*spec, /*admitted=*/false);
    // If closing has begun, Launch drops the ticket and the caller still gets the stored, queued
    // task.
    Launch(id);
  }
  return Decorated(std::move(task));
}

Result<Task> Manager::Get(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Admit(ctx, /*needs_started=*/false));
  ReleaseOnExit release{call};
  Result<Task> task = store_->Get(call.ctx, id);
  if (!task.ok()) return task;
  std::lock_guard lock(mu_);
  return Decorated(std::move(*task));
}

Result<std::vector<Task>> Manager::List(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Admit(ctx, /*needs_started=*/false));
  ReleaseOnExit release{call};
  Result<std::vector<Task>> tasks = store_->List(call.ctx);
  if (!tasks.ok()) return tasks;
  std::lock_guard lock(mu_);
  for (Task& task : *tasks) task = Decorated(std::move(task));
  return tasks;
}

// Writes the cancellation first and wakes the local wait or poll afterwards, so the woken thread
// reads the changed record. If the task waits in another process, that one's Adopt notices the new
// status.
Result<Task> Manager::Cancel(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Admit(ctx, /*needs_started=*/true));
  ReleaseOnExit release{call};
  Result<Task> changed = Change(call.ctx, id, [this](Task& task) {
    internal::CancelRequested(task, Registered(task.ref.plugin_id));
    return Error();
  });
  if (!changed.ok()) return changed;
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) it->second();
  if (auto it = polls_.find(id); it != polls_.end()) it->second();
  return Decorated(std::move(*changed));
}

Result<Task> Manager::ConfirmRemoteEnded(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Admit(ctx, /*needs_started=*/true));
  ReleaseOnExit release{call};
  PLUVO_ASSIGN_OR_RETURN(Task task, store_->Get(call.ctx, id));
  if (!task.slot_held) {
    // A repeated confirmation answers the stored task instead of failing.
    if (task.remote_settled == kSettledOperator) return task;
    return Error("task has no uncertain slot to release");
  }
  const std::string refusal =
      "only uncertain terminal tasks or running tasks with a removed plugin can be released";
  if (!internal::QualifiesForRelease(task, Registered(task.ref.plugin_id))) {
    return Error(refusal);
  }
  Result<Task> changed = Change(call.ctx, id, [this](Task& t) {
    // Tested again on the copy being written, because the task may have moved on since the check
    // above; then it is left as it is and the current record is returned.
    if (t.slot_held && internal::QualifiesForRelease(t, Registered(t.ref.plugin_id))) {
      internal::ReleasedByOperator(t);
    }
    return Error();
  });
  if (changed.ok()) {
    std::lock_guard lock(mu_);
    // Ends the poll so that its thread does not go on following a task whose slot was released.
    if (auto it = polls_.find(id); it != polls_.end()) it->second();
  }
  return changed;
}

// Looks at the tasks with a thread here first, whatever their stored status: one already recorded
// as finished still counts until its thread has ended. Only then is the store asked, by its own
// query or by a scan of the list.
std::pair<bool, Error> Manager::Busy(const Context& ctx, const BusyFilter& filter) {
  Result<Call> call = Admit(ctx, /*needs_started=*/false);
  if (!call.ok()) return {true, call.error()};
  ReleaseOnExit release{*call};
  std::vector<std::string> active;
  {
    std::lock_guard lock(mu_);
    active.assign(active_.begin(), active_.end());
  }
  for (const std::string& id : active) {
    Result<Task> task = store_->Get(call->ctx, id);
    if (!task.ok()) return {true, task.error()};
    if (Matches(filter, *task)) return {true, Error()};
  }
  if (busy_store_) {
    Result<bool> busy = busy_store_->Busy(call->ctx, filter);
    if (!busy.ok()) return {true, busy.error()};
    return {*busy, Error()};
  }
  Result<std::vector<Task>> all = store_->List(call->ctx);
  if (!all.ok()) return {true, all.error()};
  for (const Task& task : *all) {
    // The list may hold finished tasks, and those keep nothing busy.
    if (Recoverable(task) && Matches(filter, task)) return {true, Error()};
  }
  return {false, Error()};
}

}  // namespace pluvo::generationengine::tasks
