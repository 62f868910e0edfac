/*
 * Hands out slots for generation work: tickets line up per plugin, target and route, and leave the
 * line in order as the group's concurrency limit and start interval allow. Enqueue adds a ticket
 * and Drain grants what it can; Drain runs again after a release, a limit refresh or a timer set
 * for the next permitted start. A waiter sleeps on its ticket's own atomic word, while the queues
 * themselves are guarded by the one mutex in SchedulerCore. Tickets share ownership of that core,
 * so they can still be released after the Scheduler is gone.
 */
#include "packages/generation/runtime/scheduler.h"

#include <atomic>
#include <list>
#include <map>
#include <queue>
#include <thread>
#include <tuple>

namespace pluvo::generation::runtime {
namespace internal {

using QueueKey = std::tuple<std::string, std::string, std::string>;

struct QueueGroup;

// One caller's claim on a slot. The iterator in place is valid only while in_line is true, so code
// that takes the ticket out of the list clears the flag under the same lock.
struct TicketState {
  SchedulerCore* core = nullptr;  // kept alive by `owner`
  std::shared_ptr<SchedulerCore> owner;
  std::shared_ptr<QueueGroup> group;  // null: the ticket bypasses the limits
  // Bit 0: ready, fired once when the ticket is granted or released while waiting. The
  // rest counts wake-ups of a waiter whose context ended. Waiters sleep on the word itself,
  // so a ticket needs no lock or allocation of its own.
  std::atomic<uint32_t> signal{0};
  // Guarded by the scheduler lock.
  bool granted = false;
  // Written under the scheduler lock; Wait reads it without, once ready has fired.
  std::atomic<bool> released{false};
  bool in_line = false;
  std::list<std::shared_ptr<TicketState>>::iterator place;
};

constexpr uint32_t kReady = 1;
// Adding 2 never touches bit 0: a ready word of 1 becomes 3 and still reads as ready.
constexpr uint32_t kWake = 2;

// Set granted or released before calling this: the release order here, paired with the acquire
// load in WaitReady, makes those writes visible to the waiter.
void FireReady(TicketState& ticket) {
  ticket.signal.fetch_or(kReady, std::memory_order_release);
  ticket.signal.notify_all();
}

// Until the ticket is ready (true) or ctx ends (false). A slot handed to a sleeping thread
// costs a wake-up per grant, so the waiter first looks for it a little while.
bool WaitReady(const std::shared_ptr<TicketState>& ticket, const Context& ctx) {
  constexpr int kYields = 64;
  for (int i = 0; i < kYields; ++i) {
    if (ticket->signal.load(std::memory_order_acquire) & kReady) return true;
    std::this_thread::yield();
  }
  CancelRegistration wake = ctx.AfterCancel([ticket] {
    ticket->signal.fetch_add(kWake, std::memory_order_release);
    ticket->signal.notify_all();
  });
  bool ready = false;
  for (;;) {
    // Read the word before checking ctx: a grant or wake-up that comes later changes it, so
    // wait(seen) returns at once instead of missing the signal.
    const uint32_t seen = ticket->signal.load(std::memory_order_acquire);
    if (seen & kReady) {
      ready = true;
      break;
    }
    if (ctx.Done()) break;
    ticket->signal.wait(seen, std::memory_order_acquire);
  }
  wake.Stop();
  return ready;
}

struct QueueGroup {
  QueueKey key;
  int limit = 0;  // 0: unlimited
  int64_t used = 0;
  std::list<std::shared_ptr<TicketState>> waiting;
  Clock::duration interval{0};
  Clock::time_point next_admission{};  // the zero time point: now
  bool timer_armed = false;
  uint64_t wake = 0;  // a timer acts only while it still holds the value it captured
  std::shared_ptr<StartGate> starts;
};

struct TimerEntry {
  Clock::time_point at;
  std::weak_ptr<QueueGroup> group;
  uint64_t wake = 0;
  // Together with std::greater this puts the earliest deadline on top of the heap.
  bool operator>(const TimerEntry& other) const { return at > other.at; }
};

// State shared by the scheduler, its tickets and the timer thread. The host's callbacks run with
// mu held, so they must not call back into a method that locks it. The ordered map keeps a
// plugin's groups next to each other.
struct SchedulerCore {
  SchedulerHost host;
  mutable std::mutex mu;
  std::map<QueueKey, std::shared_ptr<QueueGroup>> groups;
  bool closed = false;

  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
  std::condition_variable timer_cv;
  std::thread timer_thread;  // started with the first admission timer
  bool stopping = false;

  std::shared_ptr<const Plugin> Find(const std::string& plugin_id) const {
    return host.find_plugin ? host.find_plugin(plugin_id) : nullptr;
  }

  QueueSpec Resolve(const Plugin& plugin, const QueueKey& key) const {
    static const QueueLimitResolver kNone;
    const QueueLimitResolver& resolver = host.limit_resolver ? *host.limit_resolver : kNone;
    return ResolveQueue(&plugin, resolver,
                        {std::get<0>(key), std::get<1>(key), std::get<2>(key), ""});
  }

  // The resolved limit applies only while the key still resolves to this group.
  void ApplyResolvedLimit(QueueGroup& group) {
    std::shared_ptr<const Plugin> plugin = Find(std::get<0>(group.key));
    if (!plugin) return;
    QueueSpec resolved = Resolve(*plugin, group.key);
    if (resolved.target_id == std::get<1>(group.key) &&
        resolved.route_id == std::get<2>(group.key)) {
      group.limit = resolved.limit;
    }
  }

  // Finds or creates the group; limit counts only for a new one. The interval and start gate are
  // also set only at creation, from the route's policy at that time.
  const std::shared_ptr<QueueGroup>& GroupFor(const QueueKey& key, int limit) {
    auto it = groups.find(key);
    if (it != groups.end()) return it->second;
    auto group = std::make_shared<QueueGroup>();
    group->key = key;
    group->limit = limit;
    const std::string& route_id = std::get<2>(key);
    if (std::shared_ptr<const Plugin> plugin = Find(std::get<0>(key));
        plugin && !route_id.empty()) {
      auto policy = plugin->route_queue_policies.find(route_id);
      if (policy != plugin->route_queue_policies.end() && policy->second.rate_limit) {
        group->interval = policy->second.rate_limit->Interval();
        group->starts = std::make_shared<StartGate>(group->interval);
      }
    }
    return groups.emplace(key, std::move(group)).first->second;
  }

  void StopTimer(QueueGroup& group) {
    ++group.wake;
    group.timer_armed = false;  // its heap entry no longer matches and is skipped
  }

  // The new entry may be due before the one the timer thread sleeps on, so the thread is woken to
  // look at the top again.
  void ArmTimer(const std::shared_ptr<QueueGroup>& group) {
    group->timer_armed = true;
    timers.push({group->next_admission, group, group->wake});
    if (!timer_thread.joinable()) timer_thread = std::thread([this] { RunTimers(); });
    timer_cv.notify_one();
  }

  // Grants from the front of the line until a limit stops it; the caller holds mu. With limit 2,
  // used 1 and three waiting, one ticket is granted and two stay.
  void Drain(const std::shared_ptr<QueueGroup>& group_ptr) {
    QueueGroup& group = *group_ptr;
    StopTimer(group);
    if (closed) return;
    while (!group.waiting.empty()) {
      // No timer is needed here, since the release that frees a slot drains again. An unlimited
      // group has limit 0 and skips this test.
      if (group.limit > 0 && group.used >= group.limit) return;
      const Clock::time_point now = Clock::now();
      if (group.next_admission > now) {
        ArmTimer(group_ptr);
        return;
      }
      std::shared_ptr<TicketState> ticket = std::move(group.waiting.front());
      group.waiting.pop_front();
      ticket->in_line = false;
      ticket->granted = true;
      ++group.used;
      // Counted from this grant, so idle time saves up no burst. With a 10 s interval, a grant at
      // 0 s makes the next pass arm a timer for 10 s.
      if (group.interval.count() > 0) group.next_admission = now + group.interval;
      FireReady(*ticket);
    }
  }

  void RunTimers() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock, [&] { return stopping || !timers.empty(); });
        continue;
      }
      const Clock::time_point at = timers.top().at;
      if (Clock::now() < at) {
        timer_cv.wait_until(lock, at);
        continue;
      }
      TimerEntry entry = timers.top();
      timers.pop();
      std::shared_ptr<QueueGroup> group = entry.group.lock();
      // An entry armed at wake 4 is stale once another Drain has raised the count to 5; acting on
      // it would be redundant, as that Drain set its own timer if one was needed.
      if (!closed && group && group->timer_armed && group->wake == entry.wake) Drain(group);
    }
  }
};

}  // namespace internal

using internal::FireReady;
using internal::QueueGroup;
using internal::SchedulerCore;
using internal::TicketState;
using internal::WaitReady;

Scheduler::Scheduler(SchedulerHost host) : core_(std::make_shared<SchedulerCore>()) {
  core_->host = std::move(host);
}

Scheduler::~Scheduler() {
  // Closing first makes later Drain calls return early, so a late ticket release cannot start a
  // new timer thread.
  Close();
  std::thread timer_thread;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    timer_thread = std::move(core_->timer_thread);
  }
  core_->timer_cv.notify_all();
  // Joined without the lock, because the timer thread must take it to see stopping and leave.
  if (timer_thread.joinable()) timer_thread.join();
}

QueueTicket Scheduler::Enqueue(const QueueSpec& spec, bool admitted) {
  auto ticket = std::make_shared<TicketState>();
  ticket->core = core_.get();
  ticket->owner = core_;
  internal::QueueKey key;
  if (!spec.bypass_concurrency) key = {spec.plugin_id, spec.target_id, spec.route_id};
  std::lock_guard lock(core_->mu);
  if (spec.bypass_concurrency) {
    ticket->granted = true;
    ticket->released = core_->closed;
    FireReady(*ticket);
    return QueueTicket(std::move(ticket));
  }
  std::shared_ptr<QueueGroup> group_ptr = core_->GroupFor(key, spec.limit);
  QueueGroup& group = *group_ptr;
  core_->ApplyResolvedLimit(group);
  ticket->group = group_ptr;
  if (core_->closed) {
    ticket->released = true;
    FireReady(*ticket);
  } else if (admitted) {
    // A slot held before a restart is taken back whatever the limit says now.
    ticket->granted = true;
    // This can take used above the limit: with limit 1 and three slots taken back, nobody in line
    // is granted until all three are released.
    ++group.used;
    FireReady(*ticket);
  } else {
    ticket->in_line = true;
    // Even with a free slot the ticket joins the end of the line first, so it cannot overtake
    // earlier ones; Drain may grant it right away.
    ticket->place = group.waiting.insert(group.waiting.end(), ticket);
    core_->Drain(group_ptr);
  }
  return QueueTicket(std::move(ticket));
}

// Calls for the same key share one gate. A null gate means no start interval applies, while a
// closed scheduler gives an error.
Result<std::shared_ptr<StartGate>> Scheduler::StartGateFor(const QueueSpec& spec) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return ErrCanceled();
  std::shared_ptr<const Plugin> plugin = core_->Find(spec.plugin_id);
  if (!plugin || spec.route_id.empty()) return std::shared_ptr<StartGate>();
  auto policy = plugin->route_queue_policies.find(spec.route_id);
  if (policy == plugin->route_queue_policies.end() || !policy->second.rate_limit) {
    return std::shared_ptr<StartGate>();
  }
  // A bypassing call gets an unlimited group here, only for its gate.
  return core_
      ->GroupFor({spec.plugin_id, spec.target_id, spec.route_id},
                 spec.bypass_concurrency ? 0 : spec.limit)
      ->starts;
}

// A raised limit grants waiting tickets at once; a lowered one takes no slot back and only holds
// up new grants. Keys that now resolve elsewhere keep their old limit.
void Scheduler::RefreshLimits() {
  std::lock_guard lock(core_->mu);
  for (auto& [key, group] : core_->groups) {
    std::shared_ptr<const Plugin> plugin = core_->Find(std::get<0>(key));
    if (!plugin) continue;
    QueueSpec resolved = core_->Resolve(*plugin, key);
    if (resolved.target_id != std::get<1>(key) || resolved.route_id != std::get<2>(key)) continue;
    group->limit = resolved.limit;
    core_->Drain(group);
  }
}

std::vector<QueueStatus> Scheduler::Queues() const {
  std::lock_guard lock(core_->mu);
  std::vector<QueueStatus> out;
  out.reserve(core_->groups.size());
  const Clock::time_point now = Clock::now();
  for (const auto& [key, group] : core_->groups) {  // the map's order is the listed order
    QueueStatus status;
    status.plugin_id = std::get<0>(key);
    status.target_id = std::get<1>(key);
    status.route_id = std::get<2>(key);
    status.label = status.plugin_id;
    if (std::shared_ptr<const Plugin> plugin = core_->Find(status.plugin_id);
        plugin && plugin->catalog.providers.size() == 1 &&
        !plugin->catalog.providers[0].label.empty()) {
      status.label = plugin->catalog.providers[0].label;
    }
    status.limit = group->limit;
    status.active = group->used;
    status.waiting = static_cast<int64_t>(group->waiting.size());
    status.rate_limited = !group->waiting.empty() && group->next_admission > now;
    out.push_back(std::move(status));
  }
  return out;
}

// Cancels the tickets in line; granted ones keep their slots until released.
void Scheduler::Close() {
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  for (auto& [key, group] : core_->groups) {
    core_->StopTimer(*group);
    for (const std::shared_ptr<TicketState>& ticket : group->waiting) {
      ticket->in_line = false;
      ticket->released = true;
      FireReady(*ticket);
    }
    // Waiting tickets own the core and the core's groups own them, so emptying the line also
    // breaks that ownership cycle.
    group->waiting.clear();
  }
  core_->timers = {};
}

// Hold this across the two Locked methods below, so that no ticket can be added between the check
// and the removal. Other methods here take the same mutex and would deadlock meanwhile.
std::unique_lock<std::mutex> Scheduler::Lock() { return std::unique_lock(core_->mu); }

bool Scheduler::PluginHasWorkLocked(const std::string& plugin_id) const {
  // Empty strings sort first, so this lands on the plugin's first group and the loop ends at the
  // next plugin.
  for (auto it = core_->groups.lower_bound({plugin_id, "", ""});
       it != core_->groups.end() && std::get<0>(it->first) == plugin_id; ++it) {
    if (it->second->used > 0 || !it->second->waiting.empty()) return true;
  }
  return false;
}

// Tickets keep their group alive by shared pointer; a later Enqueue for the same key builds a new
// group and reads the route's policy afresh.
void Scheduler::RemovePluginLocked(const std::string& plugin_id) {
  auto it = core_->groups.lower_bound({plugin_id, "", ""});
  while (it != core_->groups.end() && std::get<0>(it->first) == plugin_id) {
    core_->StopTimer(*it->second);
    it = core_->groups.erase(it);
  }
}

Error QueueTicket::Wait(const Context& ctx) const {
  if (!state_) return ErrCanceled();
  if (!state_->group) {
    return state_->released.load(std::memory_order_acquire) ? ErrCanceled() : Error();
  }
  const bool ready = WaitReady(state_, ctx);
  // A context that ended wins even over a grant that arrived at the same time; Release then gives
  // the slot back, so the caller holds nothing after an error.
  if (!ready || ctx.Done()) {
    Release();
    return ctx.Err();
  }
  return state_->released.load(std::memory_order_acquire) ? ErrCanceled() : Error();
}

// Only the first call has an effect, so used drops once per grant. A ticket still in line leaves
// it, and its waiter wakes to find it canceled.
void QueueTicket::Release() const {
  if (!state_) return;
  SchedulerCore& core = *state_->core;
  std::lock_guard lock(core.mu);
  if (state_->released) return;
  state_->released = true;
  const std::shared_ptr<QueueGroup>& group = state_->group;
  if (!group) return;
  if (state_->granted) {
    --group->used;
  } else if (state_->in_line) {
    group->waiting.erase(state_->place);
    state_->in_line = false;
    FireReady(*state_);
  }
  core.Drain(group);
}

// Counts from 1 at the front, by walking the line; 0 means the ticket is not waiting, be it
// granted, released, empty or free of limits.
int QueueTicket::Position() const {
  if (!state_ || !state_->group) return 0;
  std::lock_guard lock(state_->core->mu);
  if (!state_->in_line) return 0;
  int position = 1;
  for (const std::shared_ptr<TicketState>& waiting : state_->group->waiting) {
    if (waiting == state_) return position;
    ++position;
  }
  return 0;
}

}  // namespace pluvo::generation::runtime
