/*
 * Runs a plug-in's sign-in on a background thread and lets requests start it, watch it and end it.
 * Begin starts an operation and waits until the thread has published an address or code, or has
 * finished; Poll then only reads the stored result and never calls the plug-in. control_ and the
 * gate serialize starting and signing out, while mu_ guards the current operation, the retired
 * ones, pending_ and uses_. Admitted calls are counted in uses_, and a sign-in or sign-out is
 * refused while that count is above zero. An operation must be cancelled and have fired done
 * before another replaces it or the account is reset.
 */
#include "services/server/internal/service/providerconnection/login/interactive_login.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::providerconnection::login {
namespace {

namespace gen = generationengine;

// Like the accessors below, builds its sentinel on first call and returns the same object
// afterwards; C++ makes that initialization thread-safe.
const Error& ErrShuttingDown() {
  static const Error err =
      Sentinel("登录服务正在关闭 / Sign-in service is shutting down", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrWaitForRequests() {
  static const Error err = Sentinel(
      "正在处理请求，请等待当前操作结束 / Wait for active requests before signing in or out",
      ErrorKind::kConflict);
  return err;
}
// Covers both a stored identity that cannot be read and one that is empty: either way the required
// account is unknown.
const Error& ErrRestoreBrowserAccount() {
  static const Error err =
      Sentinel("请恢复提交任务时的账号 / Restore the account used by outstanding tasks",
               ErrorKind::kConflict);
  return err;
}
const Error& ErrSignInChanged() {
  static const Error err =
      Sentinel("登录操作已变化，请刷新状态 / Sign-in changed; refresh its status");
  return err;
}
const Error& ErrSignInIncomplete() {
  static const Error err = Sentinel(
      "登录未完成，请确认原账号并重新登录 / Sign-in did not complete; confirm the original "
      "account and retry");
  return err;
}
const Error& ErrSignInEnded() {
  static const Error err = Sentinel("登录操作已结束 / Sign-in has ended");
  return err;
}
const Error& ErrSignOutFailed() {
  static const Error err = Sentinel("退出登录失败 / Sign-out failed");
  return err;
}
const Error& ErrStillInProgress() {
  static const Error err =
      Sentinel("登录操作尚未结束，请稍后重试 / Sign-in is still in progress", ErrorKind::kConflict);
  return err;
}
// Stands in for every inspection problem in CurrentAccount; the underlying error is not passed on.
const Error& ErrConfirmInSettings() {
  static const Error err = Sentinel("请在设置中确认登录账号 / Confirm the account in settings");
  return err;
}
const Error& ErrAccountChanged() {
  static const Error err =
      Sentinel("账号已变化，请重新登录确认 / Account changed; sign in again to confirm");
  return err;
}
// Also returned when the task check or the account store is not configured, since a sign-in needs
// both.
const Error& ErrBrowserUnsupported() {
  static const Error err = Sentinel("该插件不支持浏览器登录 / This plugin has no browser sign-in");
  return err;
}

// An error that carries no user-facing failure counts as no refusal, so Run puts it down to the
// plug-in.
bool IsAuthenticationRefusal(const Error& err) {
  std::optional<ShownFailure> shown = ShownFailureOf(err);
  return shown && shown->authentication;
}

constexpr char kBrowserMessage[] =
    "请在浏览器完成授权，然后检查登录状态 / Complete browser authorization, then check sign-in "
    "status";
constexpr char kConfirmedMessage[] = "登录账号已确认 / Account identity confirmed";

}  // namespace

// Without a gate in the config the login makes its own, which then orders only its own steps and
// calls.
InteractiveLogin::InteractiveLogin(LoginConfig config)
    : provider_id_(std::move(config.provider_id)),
      gate_(config.gate ? std::move(config.gate) : std::make_shared<Gate>()),
      setup_(std::move(config.setup)),
      values_(config.values),
      busy_(std::move(config.busy)),
      accounts_(std::move(config.account)),
      timing_(config.timing) {}

// Joins every remaining thread, because Run uses this object until it returns. The list is taken
// under mu_ but joined outside it: Run needs mu_ to finish, so joining with the lock held would
// deadlock.
InteractiveLogin::~InteractiveLogin() {
  std::vector<std::shared_ptr<Operation>> ops;
  {
    std::lock_guard lock(mu_);
    ops = std::move(retired_);
    if (op_) ops.push_back(op_);
  }
  for (const std::shared_ptr<Operation>& op : ops) {
    op->cancel();
    if (op->thread.joinable()) op->thread.join();
  }
}

// Needs mu_ held, since uses_ is guarded by it. It does not look at pending_: a running sign-in is
// no obstacle, because the callers cancel it.
Error InteractiveLogin::CheckIdle() const {
  if (life_.Closed()) return ErrShuttingDown();
  if (uses_ > 0) return ErrWaitForRequests();
  return Error();
}

// Takes the control slot first and then the gate, the same order as Logout. Both are given back
// before the wait for news, so a slow browser step does not block another Begin, a Logout or a
// call to Use.
Result<PluginLoginResult> InteractiveLogin::Begin(const Context& ctx, bool force) {
  PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life_.Enter(ctx));
  OnExit leave([release = entry.release] { release(); });
  const Context& run = entry.ctx;
  PLUVO_TRY(control_.Take(run));
  // The wait for the slot may have outlasted the request; nothing has been changed yet, so it can
  // simply stop.
  if (Error err = run.Err()) {
    control_.Give();
    return err;
  }
  Result<std::function<void()>> unlock_gate = LockGate(run, *gate_);
  if (!unlock_gate.ok()) {
    control_.Give();
    return unlock_gate.error();
  }
  std::shared_ptr<Operation> op;
  Error started = StartOperation(run, force, &op);
  (*unlock_gate)();
  control_.Give();
  PLUVO_TRY(started);
  return AwaitNews(run, op);
}

// Waits until there is something to show: an address, a code or the end of the operation. Each
// turn of the loop looks for news before the deadline, so a result that arrives just as time runs
// out is still returned.
Result<PluginLoginResult> InteractiveLogin::AwaitNews(const Context& ctx,
                                                      const std::shared_ptr<Operation>& op) {
  auto [wait, cancel_wait] = WithTimeout(ctx, timing_.begin_wait);
  // Takes mu_ before notifying, so the wake-up cannot fall between the Done check and the wait
  // below and be lost.
  CancelRegistration wake = wait.AfterCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // A newer Begin or a Logout has taken over. Setting superseded notifies nobody; this waiter is
    // woken when the cancelled Run finishes.
    if (op_ != op || op->superseded) return ErrSignInChanged();
    if (op->finished || !op->result.challenge.verification_uri.empty() ||
        !op->result.challenge.user_code.empty()) {
      PluginLoginResult result = op->result;
      Error err = op->err;
      // Unlocked before the registration is stopped, because its callback takes mu_ too.
      lock.unlock();
      wake.Stop();
      cancel_wait();
      if (err) return err;
      return result;
    }
    if (wait.Done()) break;
    changed_.wait(lock);
  }
  // Nobody saw an address in time: the operation is of no use any more.
  if (op_ == op && !op->finished) op->cancel();
  Error err = wait.Err();
  lock.unlock();
  wake.Stop();
  cancel_wait();
  return err;
}

// Requires the control slot and the gate. Everything that can refuse comes before CancelPrevious,
// so a refused request leaves a running sign-in alone.
Error InteractiveLogin::StartOperation(const Context& ctx, bool force,
                                       std::shared_ptr<Operation>* started) {
  {
    std::lock_guard lock(mu_);
    PLUVO_TRY(CheckIdle());
  }
  if (!setup_.authentication || !busy_ || !accounts_) return ErrBrowserUnsupported();
  PLUVO_ASSIGN_OR_RETURN(bool outstanding, busy_(ctx, provider_id_));
  std::string expected;
  // With outstanding tasks the sign-in must end on the stored account, say acct-a. Without them
  // expected stays empty and Run accepts any ready account.
  if (outstanding) {
    if (force) return ErrSwitchBlocked();
    Result<std::string> stored = accounts_->Stored(ctx);
    if (!stored.ok() || stored->empty()) return ErrRestoreBrowserAccount();
    expected = *stored;
  }
  // Must come before the reset: an operation still running could otherwise confirm its account
  // after the store was cleared.
  PLUVO_TRY(CancelPrevious(ctx));
  if (Error err = ctx.Err()) return err;
  PLUVO_TRY(accounts_->Reset(ctx, false));
  // The operation outlives the request that starts it.
  PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life_.Enter(Context::Background()));
  auto op = std::make_shared<Operation>();
  std::tie(op->ctx, op->cancel) = WithTimeout(entry.ctx, timing_.operation_limit);
  op->id = platform::id::MustRandomID("plugin-login");
  op->expected = expected;
  op->force = force;
  // The entry is now owned by the operation and released at the end of Run, or below if the thread
  // cannot start.
  op->finish = entry.release;
  op->result.challenge = {
      .status = std::string(kStatusPending), .device_code = op->id, .message = kBrowserMessage};
  std::vector<std::shared_ptr<Operation>> ended;
  Error refused;
  {
    std::lock_guard lock(mu_);
    // Started with mu_ held: the new thread blocks at its first Publish or at its end until op_
    // and op->thread are set, and so finds itself current.
    Result<std::thread> thread = StartThread<std::thread>([this, op] { Run(op); });
    if (!thread.ok()) {
      refused = thread.error();
    } else {
      pending_ = true;
      // CancelPrevious has already waited for this operation's done, so it is sorted out as ended
      // and joined in this same call.
      if (op_) retired_.push_back(std::move(op_));
      op_ = op;
      op->thread = std::move(*thread);
    }
    // Threads of earlier operations that have ended are joined now, outside the lock.
    auto running = std::partition(retired_.begin(), retired_.end(),
                                  [](const auto& retired) { return !retired->done.Fired(); });
    ended.assign(std::make_move_iterator(running), std::make_move_iterator(retired_.end()));
    retired_.erase(running, retired_.end());
  }
  for (const std::shared_ptr<Operation>& retired : ended) {
    if (retired->thread.joinable()) retired->thread.join();
  }
  if (refused) {
    // Nothing ran: the login ends here, as a finished one would.
    op->cancel();
    // Run never took place, so the steps it ends with are done here in the same order; without
    // finish the lifecycle entry would stay open.
    op->done.Fire();
    op->finish();
    return Errorf("starting the sign-in: %w", refused);
  }
  *started = op;
  return Error();
}

// Marks the current operation as superseded, cancels it and waits for its thread to report done.
// If the caller's context ends first, the error stops the caller before any reset, and the
// cancelled operation stays in op_.
Error InteractiveLogin::CancelPrevious(const Context& ctx) {
  std::shared_ptr<Operation> previous;
  {
    std::lock_guard lock(mu_);
    previous = op_;
    if (previous) previous->superseded = true;
  }
  if (!previous) return Error();
  // Called without mu_, which Run needs in order to finish.
  previous->cancel();
  if (!previous->done.WaitOrEnd(ctx)) return ctx.Err();
  return Error();
}

// Called from the operation's thread when the plug-in has an address or code. An operation that
// was replaced, cancelled or timed out gets an error back and leaves the result as it is.
Error InteractiveLogin::Publish(const std::shared_ptr<Operation>& op,
                                const gen::SetupLoginChallenge& challenge) {
  std::lock_guard lock(mu_);
  if (op_ != op || life_.Closed() || op->ctx.Done()) return ErrSignInEnded();
  op->result.challenge.verification_uri = challenge.verification_url;
  op->result.challenge.user_code = challenge.user_code;
  changed_.notify_all();
  return Error();
}

// Body of the operation's thread: runs the plug-in's flow, inspects the account, then stores the
// outcome in one locked step. Failures end up in op->err, where AwaitNews and Poll find them.
void InteractiveLogin::Run(std::shared_ptr<Operation> op) {
  Error failure = gen::RunSetupAuthentication(
      op->ctx, setup_.authentication, gen::CloneSetupValues(values_), op->force,
      timing_.poll_interval,
      [this, op](const gen::SetupLoginChallenge& challenge) { return Publish(op, challenge); });
  // The plug-in's flow or check failing is the plug-in's side, unless it says the user's
  // sign-in was refused or the operation ran out of time.
  bool upstream = failure && !op->ctx.Done() && !IsAuthenticationRefusal(failure);
  std::string account_key;
  if (!failure) {
    Result<gen::SetupStatus> status = setup_.inspect
                                          ? setup_.inspect(op->ctx, gen::CloneSetupValues(values_))
                                          : Result<gen::SetupStatus>(ErrBrowserUnsupported());
    if (!status.ok()) {
      failure = status.error();
      upstream = !op->ctx.Done() && !IsAuthenticationRefusal(failure);
    } else if (status->state != "ready" || status->account_key.empty() ||
               (!op->expected.empty() && status->account_key != op->expected)) {
      // Not ready, no key, or the wrong account: with expected acct-a, a ready acct-b ends here.
      // upstream stays false, as the plug-in itself worked.
      failure = Error("the signed-in account was not accepted");
    } else {
      account_key = status->account_key;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (op_ == op) {
      // Closing or running out of time during the inspection still turns success into failure, so
      // the account is not remembered.
      if (!failure && life_.Closed()) failure = ErrShuttingDown();
      if (!failure && op->ctx.Done()) failure = op->ctx.Err();
      // Confirmed under mu_, so nobody sees the sign-in as completed before its account is stored,
      // and a failed store fails the sign-in.
      if (!failure) failure = accounts_->Confirm(op->ctx, account_key);
      if (failure) {
        // Drops the address and code, which are of no use after a failure.
        op->result = PluginLoginResult{};
        op->err = SignInFailed(ErrSignInIncomplete(), failure, upstream);
      } else {
        op->result = PluginLoginResult{
            .challenge = {.status = std::string(kStatusCompleted), .message = kConfirmedMessage},
            .account_key = account_key};
      }
      op->finished = true;
      pending_ = false;
      changed_.notify_all();
    }
  }
  op->cancel();
  // Fired only after the outcome is stored and mu_ is free: whoever waits for done may then reset
  // the account without this thread writing to it again.
  op->done.Fire();
  op->finish();
}

// Takes neither the control slot nor the gate, so it answers while a sign-in runs. The finished
// operation stays in op_, so repeated checks get the same outcome until a new sign-in or a
// sign-out replaces it.
Result<PluginLoginResult> InteractiveLogin::Poll(const Context& ctx,
                                                 const std::string& device_code) {
  PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life_.Enter(ctx));
  // The answer for an empty, unknown or replaced code, and for a login that is closed.
  Result<PluginLoginResult> answer = ErrLoginExpired();
  if (Error err = entry.ctx.Err()) {
    answer = err;
  } else {
    std::lock_guard lock(mu_);
    if (!life_.Closed() && op_ && !device_code.empty() && device_code == op_->id) {
      answer = op_->err ? Result<PluginLoginResult>(op_->err) : op_->result;
    }
  }
  entry.release();
  return answer;
}

// The guards unwind in reverse: gate, then control slot, then lifecycle entry. Calls in progress
// or outstanding tasks refuse the sign-out before a running sign-in is cancelled.
Error InteractiveLogin::Logout(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life_.Enter(ctx));
  OnExit leave([release = entry.release] { release(); });
  const Context& run = entry.ctx;
  PLUVO_TRY(control_.Take(run));
  OnExit give_back([slot = &control_] { slot->Give(); });
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> unlock_gate, LockGate(run, *gate_));
  OnExit unlock([unlock_gate] { unlock_gate(); });
  {
    std::lock_guard lock(mu_);
    PLUVO_TRY(CheckIdle());
  }
  if (!setup_.authentication || !setup_.authentication->logout || !busy_ || !accounts_) {
    return ErrBrowserUnsupported();
  }
  PLUVO_ASSIGN_OR_RETURN(bool outstanding, busy_(run, provider_id_));
  if (outstanding) return ErrSignOutBlocked();
  PLUVO_TRY(CancelPrevious(run));
  // If the tool fails to sign out, the stored identity is kept, since its account may still be
  // active.
  if (Error err = setup_.authentication->logout(run, gen::CloneSetupValues(values_))) {
    return ErrSignOutFailed();
  }
  PLUVO_TRY(accounts_->Reset(run, false));
  std::lock_guard lock(mu_);
  // From here the old device code reads as expired. The thread is joined by a later start or by
  // the destructor.
  if (op_) retired_.push_back(std::move(op_));
  op_ = nullptr;
  return Error();
}

// Holds the gate only long enough to be counted, not for the whole call. Starting a sign-in holds
// the gate from its idle check until pending_ is set, so a call is either counted before that
// check or sees pending_ here.
Result<Admission> InteractiveLogin::Use(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life_.Enter(ctx));
  Result<std::function<void()>> unlock_gate = LockGateShared(entry.ctx, *gate_);
  if (!unlock_gate.ok()) {
    entry.release();
    return unlock_gate.error();
  }
  Error refused;
  {
    std::lock_guard lock(mu_);
    if (Error err = entry.ctx.Err()) {
      refused = err;
    } else if (life_.Closed() || pending_) {
      refused = ErrStillInProgress();
    } else {
      ++uses_;
    }
  }
  (*unlock_gate)();
  if (refused) {
    entry.release();
    return refused;
  }
  // Lowers the count before leaving the lifecycle. The lambda keeps a copy of the entry, so the
  // admission can outlive this function.
  OnceRelease release([this, entry] {
    {
      std::lock_guard lock(mu_);
      --uses_;
    }
    entry.release();
  });
  return Admission{.ctx = entry.ctx, .release = release.AsFunction()};
}

// identity_ covers the inspection, the comparison and the first confirmation together; two callers
// finding an empty store therefore cannot both confirm an account.
Result<std::string> InteractiveLogin::CurrentAccount(const Context& ctx) {
  std::lock_guard lock(identity_);
  if (!setup_.inspect || !accounts_) return ErrConfirmInSettings();
  Result<gen::SetupStatus> status = setup_.inspect(ctx, gen::CloneSetupValues(values_));
  if (!status.ok() || status->state != "ready" || status->account_key.empty()) {
    return ErrConfirmInSettings();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string stored, accounts_->Stored(ctx));
  if (!stored.empty() && stored != status->account_key) return ErrAccountChanged();
  // First use with nothing stored: the reported account becomes the one later calls are compared
  // with. A stored acct-a against a reported acct-b has already returned above.
  if (stored.empty()) PLUVO_TRY(accounts_->Confirm(ctx, status->account_key));
  return status->account_key;
}

// Goes through Use, so it is refused during a sign-in, and its count in uses_ keeps a new one from
// starting while the account is inspected.
Result<std::string> InteractiveLogin::AccountKey(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Admission use, Use(ctx));
  Result<std::string> key = CurrentAccount(use.ctx);
  use.release();
  return key;
}

// Closing counts as pending, in line with Use, which refuses calls in both cases.
bool InteractiveLogin::Pending() const {
  std::lock_guard lock(mu_);
  return pending_ || life_.Closed();
}

bool InteractiveLogin::WorkspaceBusy() const { return life_.Busy(); }

Error InteractiveLogin::Close(const Context& ctx) { return life_.Close(ctx); }

}  // namespace pluvo::service::providerconnection::login
