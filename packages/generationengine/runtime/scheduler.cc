#include "packages/generationengine/runtime/scheduler.h"

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <queue>
#include <thread>
#include <tuple>

#include "packages/base/thread_start.h"

namespace pluvo::generationengine::runtime {
namespace internal {

using QueueKey = std::tuple<std::string, std::string, std::string>;

struct QueueGroup;

// The word a waiter watches: ready, fired once when the ticket is granted or released while
// waiting; near, set once the ticket is among the first kNearPlaces of its line; the count
// of waiters that may be asleep on the word, whom whoever changes it must wake; and a count
// of wake-ups for waiters whose context ended.
constexpr uint32_t kReady = 1;
constexpr uint32_t kNear = 2;
constexpr uint32_t kSleeper = 4;
constexpr uint32_t kSleepers = 0xfffc;
constexpr uint32_t kWake = 1u << 16;

// Waiters this close to the head look for their grant instead of sleeping: a slot handed
// to a sleeping thread stays idle until that thread has been woken and has run, so the
// next few are woken ahead of their turn, while the grants before theirs go on.
constexpr size_t kNearPlaces = 16;

// What a grant writes lies together with the word the waiter watches, so handing a slot over
// moves as few cache lines between threads as it can.
struct TicketState {
  std::atomic<uint32_t> signal{0};
  // Written under the scheduler lock; Wait reads it without, once ready has fired.
  std::atomic<bool> released{false};
  bool granted = false;           // guarded by the scheduler lock
  bool in_line = false;           // guarded by the scheduler lock
  SchedulerCore* core = nullptr;  // kept alive by `owner`
  // Null for a bypassing ticket. Only read while the ticket is waiting or granted, when its
  // group has work and so cannot be removed.
  QueueGroup* group = nullptr;
  std::shared_ptr<SchedulerCore> owner;
  // The line's own reference while the ticket waits, so a ticket whose holders dropped it
  // keeps its place.
  std::shared_ptr<TicketState> held;
};

// The first in, first out line of a group: a ring of tickets that allocates only when it
// grows past its longest length so far, small enough to share the group's hot cache line.
class Line {
 public:
  bool empty() const { return size_ == 0; }
  int64_t size() const { return size_; }
  TicketState* front() const { return slots_[head_]; }
  TicketState* at(size_t i) const { return slots_[Index(i)]; }

  void PushBack(TicketState* ticket) {
    if (size_ == Capacity()) Grow();
    slots_[Index(size_)] = ticket;
    ++size_;
  }
  void PopFront() {
    head_ = Index(1);
    --size_;
  }
  // The others keep their order. Returns the place the ticket had (0-based).
  size_t Remove(const TicketState* ticket) {
    size_t i = 0;
    while (i < size_ && slots_[Index(i)] != ticket) ++i;
    const size_t place = i;
    if (i == size_) return place;
    for (; i + 1 < size_; ++i) slots_[Index(i)] = slots_[Index(i + 1)];
    --size_;
    return place;
  }
  // 1-based; 0 when the ticket is not in line.
  int PositionOf(const TicketState* ticket) const {
    for (size_t i = 0; i < size_; ++i) {
      if (slots_[Index(i)] == ticket) return static_cast<int>(i) + 1;
    }
    return 0;
  }

 private:
  size_t Capacity() const { return slots_ ? size_t{mask_} + 1 : 0; }
  size_t Index(size_t offset) const { return (head_ + offset) & mask_; }
  void Grow() {
    const size_t capacity = slots_ ? Capacity() * 2 : 8;
    auto grown = std::make_unique<TicketState*[]>(capacity);
    for (size_t i = 0; i < size_; ++i) grown[i] = slots_[Index(i)];
    slots_ = std::move(grown);
    mask_ = static_cast<uint32_t>(capacity - 1);
    head_ = 0;
  }

  std::unique_ptr<TicketState*[]> slots_;  // a power of two long
  uint32_t mask_ = 0;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

constexpr uint64_t kNeverRead = std::numeric_limits<uint64_t>::max();

// What every enqueue and release writes fills the first cache line; the rest is read far
// more often than written.
struct alignas(64) QueueGroup {
  int limit = 0;  // 0: unlimited
  bool timer_armed = false;
  int64_t used = 0;
  uint64_t wake = 0;  // a timer acts only while it still holds the value it captured
  Clock::duration interval{0};
  Clock::time_point next_admission{};  // the zero time point: now
  Line waiting;
  // Raised at every grant; spinning waiters read it to tell a moving line from a still one.
  std::atomic<uint64_t> grants{0};

  QueueKey key;
  std::shared_ptr<StartGate> starts;
  std::weak_ptr<QueueGroup> self;  // for the admission timer
  // The plug-in's registered record as last read, valid while the plug-in table still has
  // the version it was read at.
  std::shared_ptr<const Plugin> plugin;
  uint64_t plugin_version = kNeverRead;
};

struct TimerEntry {
  Clock::time_point at;
  std::weak_ptr<QueueGroup> group;
  uint64_t wake = 0;
  bool operator>(const TimerEntry& other) const { return at > other.at; }
};

// Tickets that changed under the scheduler lock: sleepers are woken and the line's
// references dropped once the lock is left, so no holder of the lock waits for a system call
// or another thread's cache line.
class Handoffs {
 public:
  void Add(std::shared_ptr<TicketState> ticket, bool wake) {
    if (size_ < few_.size()) {
      few_[size_++] = {std::move(ticket), wake};
    } else {
      more_.push_back({std::move(ticket), wake});
    }
  }
  bool empty() const { return size_ == 0; }
  void Run() {
    for (size_t i = 0; i < size_; ++i) Finish(few_[i]);
    for (Entry& entry : more_) Finish(entry);
    size_ = 0;
    more_.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<TicketState> ticket;
    bool wake = false;
  };
  static void Finish(Entry& entry) {
    if (entry.wake) entry.ticket->signal.notify_all();
    entry.ticket.reset();
  }

  std::array<Entry, 4> few_;
  size_t size_ = 0;
  std::vector<Entry> more_;
};

// The lock and what is read with it on every enqueue share one cache line.
struct alignas(64) SchedulerCore {
  mutable SpinMutex mu;
  bool closed = false;
  // Raised whenever the registry's plug-in table changes.
  std::atomic<uint64_t> plugins_version{0};
  alignas(64) SchedulerHost host;
  std::map<QueueKey, std::shared_ptr<QueueGroup>> groups;
  // Groups of unregistered plug-ins, kept while the core lives: a waiter that has just been
  // released may still read its group's grant count once.
  std::vector<std::shared_ptr<QueueGroup>> retired;

  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
  std::condition_variable_any timer_cv;
  std::thread timer_thread;  // started with the first admission timer
  bool stopping = false;

  std::shared_ptr<const Plugin> Find(const std::string& plugin_id) const {
    return host.find_plugin ? host.find_plugin(plugin_id) : nullptr;
  }

  // The registered record of the group's plug-in, or null; read from the table only when
  // the table changed since the last read.
  const Plugin* PluginOf(QueueGroup& group) {
    const uint64_t version = plugins_version.load(std::memory_order_acquire);
    if (version != group.plugin_version) {
      group.plugin = Find(std::get<0>(group.key));
      group.plugin_version = version;
    }
    return group.plugin.get();
  }

  // The resolved limit applies only while the key still resolves to this group. False when
  // the plug-in is not registered or the key resolves elsewhere.
  bool ApplyResolvedLimit(QueueGroup& group) {
    const Plugin* plugin = PluginOf(group);
    if (!plugin) return false;
    static const QueueLimitResolver kNone;
    const QueueLimitResolver& resolver = host.limit_resolver ? *host.limit_resolver : kNone;
    const auto& [plugin_id, target_id, route_id] = group.key;
    // Each thread's own spec keeps its strings' storage and stays in that thread's cache.
    static thread_local QueueSpec resolved;
    ResolveQueueInto(plugin, resolver, {plugin_id, target_id, route_id, ""}, resolved);
    if (resolved.target_id != target_id || resolved.route_id != route_id) return false;
    if (group.limit != resolved.limit) group.limit = resolved.limit;
    return true;
  }

  QueueGroup& GroupFor(const QueueKey& key, int limit) {
    auto it = groups.find(key);
    if (it != groups.end()) return *it->second;
    auto group = std::make_shared<QueueGroup>();
    group->key = key;
    group->limit = limit;
    group->self = group;
    const std::string& route_id = std::get<2>(key);
    if (std::shared_ptr<const Plugin> plugin = Find(std::get<0>(key));
        plugin && !route_id.empty()) {
      auto policy = plugin->route_queue_policies.find(route_id);
      if (policy != plugin->route_queue_policies.end() && policy->second.rate_limit) {
        group->interval = policy->second.rate_limit->Interval();
        group->starts = std::make_shared<StartGate>(group->interval);
      }
    }
    return *groups.emplace(key, std::move(group)).first->second;
  }

  // The ticket that has just moved up to the last near place, if any, is told so.
  static void MoveUp(const Line& line, Handoffs& out) {
    if (static_cast<size_t>(line.size()) < kNearPlaces) return;
    TicketState& ticket = *line.at(kNearPlaces - 1);
    const uint32_t before = ticket.signal.fetch_or(kNear, std::memory_order_acq_rel);
    if (!(before & kNear) && (before & kSleepers)) out.Add(ticket.held, true);
  }

  // Fires ready and hands the line's reference to `out`.
  static void LeaveLine(TicketState& ticket, Handoffs& out) {
    ticket.in_line = false;
    const uint32_t before = ticket.signal.fetch_or(kReady, std::memory_order_acq_rel);
    out.Add(std::move(ticket.held), (before & kSleepers) != 0);
  }

  void StopTimer(QueueGroup& group) {
    ++group.wake;
    group.timer_armed = false;  // its heap entry no longer matches and is skipped
  }

  void ArmTimer(QueueGroup& group) {
    group.timer_armed = true;
    timers.push({group.next_admission, group.self, group.wake});
    if (!timer_thread.joinable()) {
      Result<std::thread> started = StartThread<std::thread>([this] { RunTimers(); });
      // Without one the group is admitted when the scheduler is next busy, and the next
      // timer tries again.
      if (!started.ok()) return;
      timer_thread = std::move(*started);
    }
    timer_cv.notify_one();
  }

  void Drain(QueueGroup& group, Handoffs& out) {
    StopTimer(group);
    if (closed) return;
    while (!group.waiting.empty()) {
      if (group.limit > 0 && group.used >= group.limit) return;
      // A group without a rate limit never sets its next admission and needs no clock.
      Clock::time_point now{};
      if (group.interval.count() > 0 || group.next_admission != Clock::time_point{}) {
        now = Clock::now();
        if (group.next_admission > now) {
          ArmTimer(group);
          return;
        }
      }
      TicketState& ticket = *group.waiting.front();
      group.waiting.PopFront();
      MoveUp(group.waiting, out);
      ticket.granted = true;
      ++group.used;
      group.grants.store(group.grants.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
      if (group.interval.count() > 0) group.next_admission = now + group.interval;
      LeaveLine(ticket, out);
    }
  }

  void RunTimers();
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The scheduler lock; leaving it finishes the hand-offs made while it was held.
class CoreLock {
 public:
  explicit CoreLock(SchedulerCore& core) : core_(core), lock_(core.mu) {}
  ~CoreLock() { Unlock(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  Handoffs& handoffs() { return handoffs_; }
  void Unlock() {
    if (lock_.owns_lock()) lock_.unlock();
    handoffs_.Run();
  }
  // Leaves the lock for the hand-offs made so far and takes it again.
  void Flush() {
    if (handoffs_.empty()) return;
    Unlock();
    Lock();
  }
  template <typename Predicate>
  void Wait(std::condition_variable_any& cv, Predicate done) {
    cv.wait(lock_, done);
  }
  void WaitUntil(std::condition_variable_any& cv, Clock::time_point at) {
    cv.wait_until(lock_, at);
  }

 private:
  void Lock() { lock_.lock(); }

  SchedulerCore& core_;
  std::unique_lock<SpinMutex> lock_;
  Handoffs handoffs_;
};

void SchedulerCore::RunTimers() {
  CoreLock lock(*this);
  while (!stopping) {
    if (timers.empty()) {
      lock.Wait(timer_cv, [&] { return stopping || !timers.empty(); });
      continue;
    }
    const Clock::time_point at = timers.top().at;
    if (Clock::now() < at) {
      lock.WaitUntil(timer_cv, at);
      continue;
    }
    TimerEntry entry = timers.top();
    timers.pop();
    std::shared_ptr<QueueGroup> group = entry.group.lock();
    if (!closed && group && group->timer_armed && group->wake == entry.wake) {
      Drain(*group, lock.handoffs());
      lock.Flush();
    }
  }
}

// A waiter near the head usually gets its slot within a few grants of the group, far sooner
// than a sleeping thread could be woken, so it looks for its grant while the line moves and
// sleeps once no grant has been made for a while (the slots are held by long work). A waiter
// that slept after a fixed time instead would, once grants slow down, make each later grant
// wait for a wake-up, and every waiter behind it would then time out too.
bool SpinForReady(const TicketState& ticket) {
  constexpr auto kStill = std::chrono::microseconds(50);
  if (ticket.signal.load(std::memory_order_acquire) & kReady) return true;
  const std::atomic<uint64_t>& grants = ticket.group->grants;
  uint64_t seen = grants.load(std::memory_order_relaxed);
  Clock::time_point until = Clock::now() + kStill;
  for (int i = 1;; ++i) {
    if (ticket.signal.load(std::memory_order_acquire) & kReady) return true;
    if (i % 64 == 0) {
      const Clock::time_point now = Clock::now();
      if (const uint64_t latest = grants.load(std::memory_order_relaxed); latest != seen) {
        seen = latest;
        until = now + kStill;
      } else if (now >= until) {
        return false;
      }
      // Lets a granted thread that shares this processor run and give its slot back.
      std::this_thread::yield();
    }
    CpuRelax();
  }
}

// Until the ticket is ready (true) or ctx ends (false).
bool WaitReady(const std::shared_ptr<TicketState>& ticket, const Context& ctx) {
  uint32_t first = ticket->signal.load(std::memory_order_acquire);
  if (first & kReady) return true;
  if ((first & kNear) && SpinForReady(*ticket)) return true;
  bool spun = first & kNear;
  CancelRegistration wake = ctx.AfterCancel([ticket] {
    ticket->signal.fetch_add(kWake, std::memory_order_release);
    ticket->signal.notify_all();
  });
  bool ready = false;
  for (;;) {
    uint32_t seen = ticket->signal.load(std::memory_order_acquire);
    if (seen & kReady) {
      ready = true;
      break;
    }
    if (ctx.Done()) break;
    if ((seen & kNear) && !spun) {
      spun = true;
      if (SpinForReady(*ticket)) {
        ready = true;
        break;
      }
      continue;
    }
    // Counted as a sleeper from before the last look until after the wait, so whoever
    // changes the word in between knows to wake it.
    seen = ticket->signal.fetch_add(kSleeper, std::memory_order_acq_rel) + kSleeper;
    const bool sleep = !(seen & kReady) && !((seen & kNear) && !spun) && !ctx.Done();
    if (sleep) ticket->signal.wait(seen, std::memory_order_acquire);
    ticket->signal.fetch_sub(kSleeper, std::memory_order_acq_rel);
  }
  wake.Stop();
  return ready;
}

}  // namespace internal

using internal::CoreLock;
using internal::QueueGroup;
using internal::SchedulerCore;
using internal::TicketState;
using internal::WaitReady;

Scheduler::Scheduler(SchedulerHost host) : core_(std::make_shared<SchedulerCore>()) {
  core_->host = std::move(host);
}

Scheduler::~Scheduler() {
  Close();
  std::thread timer_thread;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    timer_thread = std::move(core_->timer_thread);
  }
  core_->timer_cv.notify_all();
  if (timer_thread.joinable()) timer_thread.join();
}

QueueTicket Scheduler::Enqueue(const QueueSpec& spec, bool admitted) {
  auto ticket = std::make_shared<TicketState>();
  ticket->core = core_.get();
  ticket->owner = core_;
  if (spec.bypass_concurrency) {
    std::lock_guard lock(core_->mu);
    ticket->granted = true;
    ticket->released = core_->closed;
    ticket->signal.store(internal::kReady, std::memory_order_release);
    return QueueTicket(std::move(ticket));
  }
  internal::QueueKey key{spec.plugin_id, spec.target_id, spec.route_id};
  if (!admitted) ticket->held = ticket;
  CoreLock lock(*core_);
  QueueGroup& group = core_->GroupFor(key, spec.limit);
  core_->ApplyResolvedLimit(group);
  ticket->group = &group;
  if (core_->closed) {
    ticket->released = true;
    ticket->signal.store(internal::kReady, std::memory_order_release);
    lock.handoffs().Add(std::move(ticket->held), false);
  } else if (admitted) {
    // A slot held before a restart is taken back whatever the limit says now.
    ticket->granted = true;
    ++group.used;
    ticket->signal.store(internal::kReady, std::memory_order_release);
  } else {
    ticket->in_line = true;
    group.waiting.PushBack(ticket.get());
    if (static_cast<size_t>(group.waiting.size()) <= internal::kNearPlaces) {
      ticket->signal.store(internal::kNear, std::memory_order_relaxed);
    }
    core_->Drain(group, lock.handoffs());
  }
  return QueueTicket(std::move(ticket));
}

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
      .starts;
}

void Scheduler::RefreshLimits() {
  CoreLock lock(*core_);
  for (auto& [key, group] : core_->groups) {
    if (core_->ApplyResolvedLimit(*group)) core_->Drain(*group, lock.handoffs());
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
    status.waiting = group->waiting.size();
    status.rate_limited = !group->waiting.empty() && group->next_admission > now;
    out.push_back(std::move(status));
  }
  return out;
}

void Scheduler::Close() {
  CoreLock lock(*core_);
  core_->closed = true;
  for (auto& [key, group] : core_->groups) {
    core_->StopTimer(*group);
    while (!group->waiting.empty()) {
      TicketState& ticket = *group->waiting.front();
      group->waiting.PopFront();
      ticket.released = true;
      SchedulerCore::LeaveLine(ticket, lock.handoffs());
    }
  }
  core_->timers = {};
}

void Scheduler::PluginsChanged() { core_->plugins_version.fetch_add(1, std::memory_order_acq_rel); }

std::unique_lock<SpinMutex> Scheduler::Lock() { return std::unique_lock(core_->mu); }

bool Scheduler::PluginHasWorkLocked(const std::string& plugin_id) const {
  for (auto it = core_->groups.lower_bound({plugin_id, "", ""});
       it != core_->groups.end() && std::get<0>(it->first) == plugin_id; ++it) {
    if (it->second->used > 0 || !it->second->waiting.empty()) return true;
  }
  return false;
}

void Scheduler::RemovePluginLocked(const std::string& plugin_id) {
  auto it = core_->groups.lower_bound({plugin_id, "", ""});
  while (it != core_->groups.end() && std::get<0>(it->first) == plugin_id) {
    core_->StopTimer(*it->second);
    core_->retired.push_back(std::move(it->second));
    it = core_->groups.erase(it);
  }
}

Error QueueTicket::Wait(const Context& ctx) const {
  if (!state_) return ErrCanceled();
  if (!state_->group) {
    return state_->released.load(std::memory_order_acquire) ? ErrCanceled() : Error();
  }
  const bool ready = WaitReady(state_, ctx);
  if (!ready || ctx.Done()) {
    Release();
    return ctx.Err();
  }
  return state_->released.load(std::memory_order_acquire) ? ErrCanceled() : Error();
}

void QueueTicket::Release() const {
  if (!state_) return;
  CoreLock lock(*state_->core);
  TicketState& ticket = *state_;
  if (ticket.released) return;
  ticket.released = true;
  QueueGroup* group = ticket.group;
  if (!group) return;
  if (ticket.granted) {
    --group->used;
  } else if (ticket.in_line) {
    if (group->waiting.Remove(&ticket) < internal::kNearPlaces) {
      SchedulerCore::MoveUp(group->waiting, lock.handoffs());
    }
    SchedulerCore::LeaveLine(ticket, lock.handoffs());
  }
  state_->core->Drain(*group, lock.handoffs());
}

int QueueTicket::Position() const {
  if (!state_ || !state_->group) return 0;
  std::lock_guard lock(state_->core->mu);
  if (!state_->in_line) return 0;
  return state_->group->waiting.PositionOf(state_.get());
}

}  // namespace pluvo::generationengine::runtime
