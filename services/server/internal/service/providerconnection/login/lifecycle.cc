/*
 * Counts the work inside one sign-in and brings it to an end at closing. An entry's context ends
 * with the caller's or with the lifecycle's own; Close marks the state, cancels that own context
 * and waits for a signal that the last entry to leave fires. The state is shared with each
 * release, so a release may still run after the Lifecycle is destroyed. Slot and the gate
 * functions add waits that a context can end.
 */
#include "services/server/internal/service/providerconnection/login/lifecycle.h"

#include <chrono>
#include <utility>

#include "packages/generationengine/failures.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::providerconnection::login {

// Built on first use, which C++ makes thread-safe, and shared by all callers, as are the sentinels
// below.
const Error& ErrClosing() {
  static const Error err =
      Sentinel("provider connections are closing or closed", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrChallengeRequired() {
  static const Error err =
      Sentinel("provider login challenge is required", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrLoginExpired() {
  static const Error err = Sentinel("登录操作已过期，请重新登录 / Sign-in expired; start again");
  return err;
}

const Error& ErrSwitchBlocked() {
  static const Error err = Sentinel(
      "仍有未结束或状态不确定的任务，暂不能切换账号 / Finish outstanding tasks before switching "
      "accounts",
      ErrorKind::kConflict);
  return err;
}

const Error& ErrSignOutBlocked() {
  static const Error err = Sentinel(
      "仍有未结束或状态不确定的任务，暂不能退出账号 / Finish outstanding tasks before signing out",
      ErrorKind::kConflict);
  return err;
}

Error SignInFailed(const Error& sentinel, const Error& cause, bool upstream) {
  return WithPayload(sentinel.Message(), SignInFailure{.upstream = upstream}, {sentinel, cause});
}

const SignInFailure* SignInFailureOf(const Error& err) { return As<SignInFailure>(err); }

std::optional<ShownFailure> ShownFailureOf(const Error& err) {
  std::optional<generationengine::PublicError> shown = generationengine::PublicFailure(err);
  if (!shown) return std::nullopt;
  return ShownFailure{.message = shown->message,
                      .authentication = shown->reason == generationengine::kReasonAuthentication};
}

OnceRelease::OnceRelease(std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

// Copies share one state, so the first call through any of them takes the function and the rest
// find nothing. It runs outside the lock, so it may call this release again without deadlock. A
// concurrent second call can return before the function has finished.
void OnceRelease::operator()() const {
  if (!state_) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(state_->mu);
    fn = std::move(state_->fn);
    // A moved-from std::function has an unspecified value; this makes it certainly empty.
    state_->fn = nullptr;
  }
  if (fn) fn();
}

std::function<void()> OnceRelease::AsFunction() const {
  OnceRelease self = *this;
  return [self] { self(); };
}

// Invariant: active counts the entries not yet released, and done fires once closing is set and
// active is zero.
struct Lifecycle::State {
  mutable std::mutex mu;
  bool closing = false;
  Context ctx;
  CancelFunc cancel;
  int64_t active = 0;
  OneShot done;
};

Lifecycle::Lifecycle() : state_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
}

// Cancels the entries but does not wait for them; only Close waits.
Lifecycle::~Lifecycle() { state_->cancel(); }

Result<Lifecycle::Entry> Lifecycle::Enter(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  {
    // Checking and counting under one lock leaves no gap: either Close sees this entry and waits
    // for it, or the entry sees closing and is refused.
    std::lock_guard lock(state_->mu);
    if (state_->closing) return ErrClosing();
    ++state_->active;
  }
  auto [derived, cancel] = WithCancel(ctx);
  // Closing cancels every context entered before it.
  auto registration = std::make_shared<CancelRegistration>(
      state_->ctx.AfterCancel([cancel = cancel] { cancel(); }));
  std::shared_ptr<State> state = state_;
  OnceRelease release([state, registration, cancel = cancel] {
    registration->Stop();
    cancel();
    std::lock_guard lock(state->mu);
    // With two entries inside at Close, active goes 2, 1, 0 and the second release fires done.
    // Without closing, reaching zero fires nothing, since new entries may still come.
    if (--state->active == 0 && state->closing) state->done.Fire();
  });
  return Entry{.ctx = derived, .release = release};
}

bool Lifecycle::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->active > 0;
}

bool Lifecycle::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closing;
}

Error Lifecycle::Err() const { return state_->ctx.Err(); }

Error Lifecycle::Close(const Context& ctx) {
  bool first = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closing) {
      state_->closing = true;
      first = true;
      // With nobody inside, no release will come to fire done.
      if (state_->active == 0) state_->done.Fire();
    }
  }
  // Outside the lock, because work woken by the cancellation may release its entry, which locks
  // mu.
  if (first) state_->cancel();
  // Looked at before waiting, so a context that has already ended does not turn a finished closing
  // into an error.
  if (state_->done.Fired()) return Error();
  if (!state_->done.WaitOrEnd(ctx)) return ctx.Err();
  return Error();
}

Error Slot::Take(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  // Wakes the waiters when ctx ends; the lock keeps the wake-up from slipping between a
  // waiter's check and its wait.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !taken_ || ctx.Done(); });
  Error err;
  // A free slot wins even if the context ended during the wait.
  if (!taken_) {
    taken_ = true;
  } else {
    err = ctx.Err();
  }
  // The wake-up callback locks mu_ too, so the lock is dropped before Stop deals with that
  // callback.
  lock.unlock();
  wake.Stop();
  return err;
}

// Does not check who calls; a call by anyone but the holder would let a second holder in.
void Slot::Give() {
  std::lock_guard lock(mu_);
  taken_ = false;
  cv_.notify_all();
}

namespace {

// std::shared_mutex has no wait that a context could end, hence the retries. The returned function
// refers to the gate, which must outlive it, and std::shared_mutex requires the unlock on the
// thread that locked.
template <typename TryLock, typename Unlock>
Result<std::function<void()>> Acquire(const Context& ctx, Gate& gate, TryLock try_lock,
                                      Unlock unlock) {
  if (Error err = ctx.Err()) return err;
  constexpr auto kRetry = std::chrono::milliseconds(10);
  while (!try_lock(gate)) {
    if (ctx.WaitFor(kRetry)) return ctx.Err();
  }
  return std::function<void()>(OnceRelease([&gate, unlock] { unlock(gate); }).AsFunction());
}

}  // namespace

Result<std::function<void()>> LockGate(const Context& ctx, Gate& gate) {
  return Acquire(
      ctx, gate, [](Gate& g) { return g.try_lock(); }, [](Gate& g) { g.unlock(); });
}

Result<std::function<void()>> LockGateShared(const Context& ctx, Gate& gate) {
  return Acquire(
      ctx, gate, [](Gate& g) { return g.try_lock_shared(); }, [](Gate& g) { g.unlock_shared(); });
}

}  // namespace pluvo::service::providerconnection::login
