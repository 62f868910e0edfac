#include "packages/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "packages/base/thread_start.h"

namespace pluvo {

const Error& ErrCanceled() {
  static const Error err = Sentinel("context canceled", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Sentinel("context deadline exceeded", ErrorKind::kTimeout);
  return err;
}

namespace internal {

namespace {
// Where a deadline waits in the timer: its time and a number that tells apart deadlines
// of the same time.
using TimerKey = std::pair<Clock::time_point, uint64_t>;
void Unschedule(const TimerKey& key);
}  // namespace

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Why it ended. The usual ends, canceled or past the deadline with no cause given, are
  // kept as the process-wide errors themselves: copying those on every core would bump
  // one shared count at the end of every request. Guarded by mu, as are err and cause.
  const Error* usual_end = nullptr;
  Error err;
  Error cause;
  // Made on the first StopToken and never replaced; guarded by mu until made. Most
  // contexts (one per request) are never asked for a token, and a stop source allocates.
  std::optional<std::stop_source> stop;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Removes this state's entry from its parent when it ends first; guarded by mu.
  CancelRegistration parent_link;
  std::optional<std::stop_callback<std::function<void()>>> token_link;
  // The pending deadline of this state, taken out of the timer when it ends otherwise, so
  // that contexts cancelled early leave nothing waiting behind; guarded by mu.
  std::optional<TimerKey> timer;

  // The reason and the cause; mu is held.
  const Error& ReasonLocked() const { return usual_end ? *usual_end : err; }
  const Error& CauseLocked() const { return usual_end ? *usual_end : cause; }

  ~CancelState() {
    if (timer) Unschedule(*timer);
  }

  void Cancel(const Error& reason, const Error& given_cause) {
    std::map<uint64_t, std::function<void()>> run;
    CancelRegistration link;
    std::optional<TimerKey> pending;
    bool has_stop = false;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      if (!given_cause && (&reason == &ErrCanceled() || &reason == &ErrDeadlineExceeded())) {
        usual_end = &reason;
      } else {
        err = reason;
        cause = given_cause ? given_cause : reason;
      }
      run.swap(callbacks);
      link = std::move(parent_link);
      pending = std::exchange(timer, std::nullopt);
      has_stop = stop.has_value();
    }
    // A source made from here on is stopped as it is made.
    if (has_stop) stop->request_stop();
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    link.Stop();
    if (pending) Unschedule(*pending);
  }

  // Remembers the timer entry, unless this state ended before it was made.
  void SetTimer(const TimerKey& key) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        timer = key;
        return;
      }
    }
    Unschedule(key);
  }

  // Keeps the registration in the parent, unless this state ended meanwhile: the parent
  // may end it on another thread before the registration is handed back here.
  void LinkToParent(CancelRegistration link) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        parent_link = std::move(link);
        return;
      }
    }
    link.Stop();
  }

  // Registers fn; runs it at once when already done. Returns the registration.
  CancelRegistration Register(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (done) {
      lock.unlock();
      fn();
      return CancelRegistration();
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    std::weak_ptr<CancelState> weak = weak_from_this();
    return CancelRegistration([weak, id] {
      auto self = weak.lock();
      if (!self) return false;
      std::lock_guard lock(self->mu);
      return self->callbacks.erase(id) > 0;
    });
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for values
  std::shared_ptr<CancelState> cancel;        // nearest cancellable ancestor, may be null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// One thread fires every deadline. It is never destroyed so that contexts ended during
// static destruction still work.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey Schedule(Clock::time_point when, std::weak_ptr<CancelState> state) {
    TimerKey key;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      StartLocked();
      key = TimerKey{when, next_id_++};
      pending_.emplace(key, std::move(state));
      // A thread that wakes by then on its own needs no wake-up: a call's deadline, set and
      // dropped long before it is due, costs no thread switch.
      wake = when < wake_at_;
    }
    if (wake) cv_.notify_one();
    return key;
  }

  // Drops a deadline that has not fired; one that has is gone already.
  void Unschedule(const TimerKey& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  DeadlineTimer() = default;

  // The thread starts with the first deadline. One that cannot start now (no thread to be
  // had) is tried again by the next: until then deadlines wait, and nothing is thrown at
  // the caller.
  void StartLocked() {
    if (thread_.joinable()) return;
    Result<std::thread> started = StartThread<std::thread>([this] { Loop(); });
    if (started.ok()) thread_ = std::move(*started);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (pending_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto first = pending_.begin();
      Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      std::weak_ptr<CancelState> state = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto target = state.lock()) target->Cancel(ErrDeadlineExceeded(), Error());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> pending_;  // earliest first
  // When the thread wakes without being told: max while it waits for a first deadline, min
  // while it is not waiting.
  Clock::time_point wake_at_ = Clock::time_point::min();
  uint64_t next_id_ = 0;
  std::thread thread_;
};

void Unschedule(const TimerKey& key) { DeadlineTimer::Get().Unschedule(key); }

std::shared_ptr<const ContextNode> BackgroundNode() {
  // Never freed, and its pointers own nothing: a use count that every context without a
  // parent shares would move between the cores on each copy (several per HTTP request).
  static const ContextNode* const node = new ContextNode();
  return std::shared_ptr<const ContextNode>(std::shared_ptr<const ContextNode>(), node);
}

std::pair<Context, CancelFunc> NewCancelChild(const Context& parent,
                                              std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  const auto& parent_cancel = parent.node()->cancel;
  if (parent_cancel) {
    std::lock_guard lock(parent_cancel->mu);
    state->deadline = parent_cancel->deadline;
  }
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node();
  node->cancel = state;
  if (parent_cancel) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> parent_weak = parent_cancel;
    state->LinkToParent(parent_cancel->Register([weak, parent_weak] {
      auto child = weak.lock();
      auto from = parent_weak.lock();
      if (!child || !from) return;
      Error err, cause;
      {
        std::lock_guard lock(from->mu);
        err = from->ReasonLocked();
        cause = from->CauseLocked();
      }
      child->Cancel(err, cause);
    }));
  }
  if (deadline && state->deadline == deadline) {
    if (*deadline <= Clock::now()) {
      state->Cancel(ErrDeadlineExceeded(), Error());
    } else {
      state->SetTimer(DeadlineTimer::Get().Schedule(*deadline, state));
    }
  }
  return {Context(std::shared_ptr<const ContextNode>(node)), CancelFunc(state)};
}

}  // namespace

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node();
  node->cancel = parent.node()->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(std::shared_ptr<const ContextNode>(node));
}

size_t PendingDeadlinesForTesting() { return DeadlineTimer::Get().Pending(); }

}  // namespace internal

Context::Context() : node_(internal::BackgroundNode()) {}

Context::Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {
  if (!node_) node_ = internal::BackgroundNode();
}

Context Context::Background() { return Context(); }

bool Context::Done() const {
  const auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Error Context::Err() const {
  const auto& c = node_->cancel;
  if (!c) return Error();
  std::lock_guard lock(c->mu);
  return c->ReasonLocked();
}

Error Context::Cause() const {
  const auto& c = node_->cancel;
  if (!c) return Error();
  std::lock_guard lock(c->mu);
  return c->CauseLocked();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  const auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_until(lock, t, [&] { return c->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  const auto& c = node_->cancel;
  if (!c) {
    // A background context never ends: block for good.
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable_any().wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

std::stop_token Context::StopToken() const {
  const auto& c = node_->cancel;
  if (!c) return std::stop_token();
  std::lock_guard lock(c->mu);
  if (!c->stop) {
    c->stop.emplace();
    if (c->done) c->stop->request_stop();
  }
  return c->stop->get_token();
}

CancelRegistration Context::AfterCancel(std::function<void()> fn) const {
  const auto& c = node_->cancel;
  if (!c) return CancelRegistration();
  return c->Register(std::move(fn));
}

const void* Context::FindValue(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled(), Error());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return internal::NewCancelChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return internal::NewCancelChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return internal::NewCancelChild(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithStopToken(const Context& parent, std::stop_token token) {
  auto [ctx, cancel] = internal::NewCancelChild(parent, std::nullopt);
  const auto& state = ctx.node()->cancel;
  std::weak_ptr<internal::CancelState> weak = state;
  state->token_link.emplace(token, std::function<void()>([weak] {
                              if (auto s = weak.lock()) s->Cancel(ErrCanceled(), Error());
                            }));
  return {ctx, cancel};
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node();
  node->cancel = nullptr;
  return Context(std::shared_ptr<const internal::ContextNode>(node));
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace pluvo
