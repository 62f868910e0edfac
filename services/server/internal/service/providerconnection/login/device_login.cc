/*
 * Runs a device-code sign-in in steps: Begin starts it and hands out a code, Poll checks that
 * code, and Confirm inspects the account and remembers it. Begin, Poll and Logout each enter
 * through EnterStep and hold mu_ exclusively, while calls admitted by Use share it, so a step
 * waits for admitted calls to end and they wait for it. pending_ is raised when a sign-in starts
 * and drops once an account is confirmed or signed out; until then CurrentAccount refuses, though
 * Use still admits.
 */
#include "services/server/internal/service/providerconnection/login/device_login.h"

#include <utility>

#include "packages/generationengine/failures.h"
#include "services/server/internal/platform/id/id.h"

namespace pluvo::service::providerconnection::login {
namespace {

namespace gen = generationengine;

// These errors are function-local statics: built once on first use, and the same object
// afterwards, so callers can match them with Is.
const Error& ErrRestoreAccount() {
  static const Error err =
      Sentinel("请先恢复提交任务时的账号 / Restore the account used by outstanding tasks",
               ErrorKind::kConflict);
  return err;
}
const Error& ErrInspectionUnavailable() {
  static const Error err =
      Sentinel("暂时无法检查账号，请稍后重试 / Account inspection is temporarily unavailable",
               ErrorKind::kUnavailable);
  return err;
}
const Error& ErrOriginalAccount() {
  static const Error err = Sentinel("请恢复提交任务时的原账号 / Restore the original task account",
                                    ErrorKind::kConflict);
  return err;
}
const Error& ErrIdentityUnconfirmed() {
  static const Error err = Sentinel("尚未确认登录账号 / Account identity is not confirmed");
  return err;
}
const Error& ErrFinishSigningIn() {
  static const Error err = Sentinel("请完成登录 / Finish signing in");
  return err;
}
const Error& ErrFinishCurrentSignIn() {
  static const Error err = Sentinel("请先完成当前登录操作 / Finish the current sign-in first");
  return err;
}
const Error& ErrDeviceUnsupported() {
  static const Error err = Sentinel("该插件不支持设备码登录 / This plugin has no device sign-in");
  return err;
}

constexpr char kPendingMessage[] =
    "请完成授权，然后检查登录状态 / Complete authorization, then check sign-in status";

bool Cancelled(const Error& err) {
  return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded());
}

}  // namespace

// busy and account may be empty here; the methods that need them check and answer with an error.
DeviceLogin::DeviceLogin(LoginConfig config)
    : provider_id_(std::move(config.provider_id)),
      setup_(std::move(config.setup)),
      values_(config.values),
      busy_(std::move(config.busy)),
      accounts_(std::move(config.account)),
      gate_(config.gate ? std::move(config.gate) : std::make_shared<Gate>()),
      timing_(config.timing) {}

// Gives things back in the reverse of EnterStep's order. The two checks cover a step that stopped
// before it had the gate or the mutex.
DeviceLogin::Step::~Step() {
  if (lock.owns_lock()) lock.unlock();
  if (unlock_gate) unlock_gate();
  entry.release();
}

Result<std::unique_ptr<DeviceLogin::Step>> DeviceLogin::EnterStep(const Context& ctx) {
  auto step = std::make_unique<Step>();
  PLUVO_ASSIGN_OR_RETURN(step->entry, life_.Enter(ctx));
  PLUVO_ASSIGN_OR_RETURN(step->unlock_gate, LockGate(step->entry.ctx, *gate_));
  step->lock = std::unique_lock(mu_);
  // Waiting for mu_ does not watch the context, so it may have ended meanwhile. Returning here
  // destroys the step and frees what it took.
  if (Error err = step->entry.ctx.Err()) return err;
  return step;
}

Result<PluginLoginResult> DeviceLogin::Begin(const Context& ctx, bool force) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Step> step, EnterStep(ctx));
  const Context& run = step->entry.ctx;
  if (!setup_.authentication || !setup_.authentication->start) return ErrDeviceUnsupported();
  if (!busy_ || !accounts_) return ErrDeviceUnsupported();
  PLUVO_ASSIGN_OR_RETURN(bool outstanding, busy_(run, provider_id_));
  std::string expected;
  if (outstanding) {
    // A forced start is a switch of account, which outstanding tasks forbid. Without force they
    // allow signing in again, but only to the stored account.
    if (force) return ErrSwitchBlocked();
    Result<std::string> stored = accounts_->Stored(run);
    if (!stored.ok() || stored->empty()) return ErrRestoreAccount();
    expected = *stored;
  }
  // Raised before the plug-in is called, so Pending, which takes no lock, already reports true
  // while the start runs.
  const bool was_pending = pending_.exchange(true);
  // A forced start drops the signed-in mark first; an unforced one does so only after the start
  // succeeded, so its failure leaves the earlier sign-in as it was.
  if (force) PLUVO_TRY(accounts_->Reset(run, false));
  Result<gen::SetupLogin> started = setup_.authentication->start(run, values_, force);
  if (!started.ok()) {
    // After a forced start fails the flag stays up, because the mark is already gone.
    if (!force) pending_ = was_pending;
    return started.error();
  }
  if (!force) PLUVO_TRY(accounts_->Reset(run, false));
  // A new start ends earlier attempts, so their codes are answered as expired.
  attempts_.clear();
  if (started->complete) return Confirm(run, expected);
  const std::string code = platform::id::MustRandomID("plugin-login");
  Attempt& attempt = attempts_[code];
  attempt = Attempt{.login = std::move(started).value(),
                    .expires = timing_.clock->Now() + timing_.attempt_lifetime,
                    .expected_account = expected};
  return PendingChallenge(attempt, code);
}

Result<PluginLoginResult> DeviceLogin::Poll(const Context& ctx, const std::string& device_code) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Step> step, EnterStep(ctx));
  const Context& run = step->entry.ctx;
  auto it = attempts_.find(device_code);
  // An unknown code and an expired one get the same answer. With the default lifetime, an attempt
  // begun at 12:00:00 is still checked at exactly 12:10:00 and refused after that.
  if (it == attempts_.end() || timing_.clock->Now() > it->second.expires) {
    if (it != attempts_.end()) attempts_.erase(it);
    return ErrLoginExpired();
  }
  if (!setup_.authentication || !setup_.authentication->poll) return ErrDeviceUnsupported();
  PLUVO_ASSIGN_OR_RETURN(gen::SetupLogin polled,
                         setup_.authentication->poll(run, values_, it->second.login.private_state));
  if (polled.complete) {
    // The attempt is erased only after confirmation, so if inspection fails the same code can be
    // checked again until it expires.
    PLUVO_ASSIGN_OR_RETURN(PluginLoginResult confirmed, Confirm(run, it->second.expected_account));
    attempts_.erase(it);
    return confirmed;
  }
  const std::string& state = polled.private_state.text();
  // A reply without state, or with JSON null, keeps the state from before for the next check.
  if (!state.empty() && state != "null") it->second.login.private_state = polled.private_state;
  return PendingChallenge(it->second, device_code);
}

PluginLoginResult DeviceLogin::PendingChallenge(const Attempt& attempt,
                                                const std::string& code) const {
  return PluginLoginResult{.challenge = {.status = std::string(kStatusPending),
                                         .verification_uri = attempt.login.verification_url,
                                         .user_code = attempt.login.user_code,
                                         .device_code = code,
                                         .message = kPendingMessage}};
}

// Asks the plug-in who is signed in. An empty expected accepts whichever account is ready;
// otherwise the keys must be equal, so expecting "acct-a" and finding "acct-b" gives
// ErrOriginalAccount.
Result<PluginLoginResult> DeviceLogin::Inspect(const Context& ctx,
                                               const std::string& expected) const {
  if (!setup_.inspect) return ErrInspectionUnavailable();
  Result<gen::SetupStatus> status = setup_.inspect(ctx, values_);
  if (!status.ok()) {
    // Failures meant for users pass through, and so do cancellation and deadline. Anything else is
    // replaced by a general message, which keeps its details out of the answer.
    if (std::optional<gen::PublicError> shown = gen::PublicFailure(status.error())) {
      return gen::ToError(*shown);
    }
    if (Cancelled(status.error())) return status.error();
    return ErrInspectionUnavailable();
  }
  if (status->state == "login_required") {
    return gen::ToError(gen::PublicError{
        .code = provider_id_ + "_authentication",
        .message = "尚未登录或登录已失效，请重新登录 / Sign in again to restore the connection",
        .reason = std::string(gen::kReasonAuthentication)});
  }
  if (status->state == "ready" && !status->account_key.empty()) {
    if (!expected.empty() && expected != status->account_key) return ErrOriginalAccount();
    return PluginLoginResult{
        .challenge = {.status = std::string(kStatusCompleted), .message = status->message},
        .account_key = status->account_key};
  }
  // Reached for any other state, and for "ready" without an account key.
  return ErrIdentityUnconfirmed();
}

Result<PluginLoginResult> DeviceLogin::Confirm(const Context& ctx, const std::string& expected) {
  PLUVO_ASSIGN_OR_RETURN(PluginLoginResult result, Inspect(ctx, expected));
  PLUVO_TRY(accounts_->Confirm(ctx, result.account_key));
  // Lowered last: if the inspection or the remembering fails, the login stays pending and
  // submissions stay refused.
  pending_ = false;
  return result;
}

Error DeviceLogin::Logout(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Step> step, EnterStep(ctx));
  const Context& run = step->entry.ctx;
  if (!busy_ || !accounts_) return ErrDeviceUnsupported();
  PLUVO_ASSIGN_OR_RETURN(bool outstanding, busy_(run, provider_id_));
  if (outstanding) return ErrSignOutBlocked();
  if (!setup_.authentication || !setup_.authentication->logout) return ErrDeviceUnsupported();
  // The plug-in signs out before the identity is forgotten, so a failed sign-out leaves the
  // remembered account in place.
  PLUVO_TRY(setup_.authentication->logout(run, values_));
  PLUVO_TRY(accounts_->Reset(run, true));
  attempts_.clear();
  pending_ = false;
  return Error();
}

Result<Admission> DeviceLogin::Use(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> unlock_gate, LockGateShared(ctx, *gate_));
  Result<Lifecycle::Entry> entry = life_.Enter(ctx);
  if (!entry.ok()) {
    // The release that would do this is not built yet, so the gate is freed by hand.
    unlock_gate();
    return entry.error();
  }
  mu_.lock_shared();
  // Captures this, so the login must outlive every admission it gives out.
  OnceRelease release([this, unlock_gate, entry = *entry] {
    mu_.unlock_shared();
    unlock_gate();
    entry.release();
  });
  if (Error err = entry->ctx.Err()) {
    release();
    return err;
  }
  return Admission{.ctx = entry->ctx, .release = release.AsFunction()};
}

// Takes no admission of its own; CLIAsync calls it inside one from Use. With nothing stored, the
// account found is accepted.
Result<std::string> DeviceLogin::CurrentAccount(const Context& ctx) {
  if (pending_) return ErrFinishSigningIn();
  if (!accounts_) return ErrDeviceUnsupported();
  PLUVO_ASSIGN_OR_RETURN(std::string stored, accounts_->Stored(ctx));
  PLUVO_ASSIGN_OR_RETURN(PluginLoginResult result, Inspect(ctx, stored));
  return result.account_key;
}

// Takes its own admission, so a caller that already holds one should use CurrentAccount instead.
Result<std::string> DeviceLogin::AccountKey(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Admission use, Use(ctx));
  // Use holds mu_ for reading, so the attempts stay as seen.
  Result<std::string> key = ErrFinishCurrentSignIn();
  if (!pending_ && attempts_.empty()) {
    Result<PluginLoginResult> result = Inspect(use.ctx, "");
    key = result.ok() ? Result<std::string>(result->account_key) : result.error();
  }
  use.release();
  return key;
}

bool DeviceLogin::Pending() const { return pending_ || life_.Closed(); }

bool DeviceLogin::WorkspaceBusy() const {
  if (life_.Busy()) return true;
  std::shared_lock lock(mu_);
  const TimeSource::time_point now = timing_.clock->Now();
  for (const auto& [code, attempt] : attempts_) {
    // Expired attempts can remain in the map until a Poll or Begin removes them, so the time is
    // compared instead of testing for an empty map.
    if (attempt.expires > now) return true;
  }
  return false;
}

Error DeviceLogin::Close(const Context& ctx) { return life_.Close(ctx); }

}  // namespace pluvo::service::providerconnection::login
