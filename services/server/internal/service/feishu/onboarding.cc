// Onboarding by app self-registration: the bridge asks Feishu for a device code and a
// verification link, shows the link as a QR code and polls until the user approved a new
// app, then saves that app as the configuration and tries to switch the bridge on. The
// app secret goes straight to the credential store; it and the device code are never in a
// view, a log line or an error.
#include <algorithm>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/log.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/feishu/qr_code.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {

using platform::feishu::FeishuConfig;
using platform::feishu::FeishuOnboarding;

struct OnboardingAttempt {
  FeishuOnboarding view;
  // The configuration the attempt began from; its revision and runtime are used later.
  FeishuConfig from;
  std::string device_code;
  // The approved app, kept while its save has not succeeded.
  bool approved = false;
  std::string app_id;
  std::string app_secret;
  std::string open_id;
  Time next_poll;
  std::chrono::seconds interval{5};
  // A registration call or the save is running without the attempt mutex.
  bool in_flight = false;
  // Outlives the request that began the attempt; cancelled when the attempt ends.
  Context ctx;
  CancelFunc cancel;
};

namespace {

constexpr auto kAttemptLifetime = std::chrono::seconds(600);
constexpr auto kBeginLimit = std::chrono::seconds(25);
constexpr auto kPollLimit = std::chrono::seconds(45);
constexpr auto kSlowDownStep = std::chrono::seconds(5);
constexpr auto kMaxPollInterval = std::chrono::seconds(30);
constexpr int kQRCodePixels = 256;

bool Live(const OnboardingAttempt& a) {
  return a.view.state == "starting" || a.view.state == "pending" || a.view.state == "saving";
}

void Forget(OnboardingAttempt& a) {
  a.device_code.clear();
  a.approved = false;
  a.app_id.clear();
  a.app_secret.clear();
  a.open_id.clear();
}

// Every final state and "cancelled": nothing to show or send any more, and a registration
// call still running is aborted.
void End(OnboardingAttempt& a, std::string state, std::string issue) {
  a.view.state = std::move(state);
  a.view.issue = std::move(issue);
  a.view.url.clear();
  a.view.qr_code.clear();
  Forget(a);
  a.cancel();
}

int64_t Millis(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A context of the call limited to limit and also ended by the attempt's end.
struct AttemptCall {
  AttemptCall(const Context& request, const OnboardingAttempt& a, Clock::duration limit) {
    auto [c, cancel] = WithTimeout(request, limit);
    ctx = c;
    stop = cancel;
    link = a.ctx.AfterCancel([cancel = stop] { cancel(); });
  }
  ~AttemptCall() {
    link.Stop();
    stop();
  }
  Context ctx;
  CancelFunc stop;
  CancelRegistration link;
};

}  // namespace

Time Service::Now() const { return deps_.now ? deps_.now() : Time::Now(); }

Result<FeishuOnboarding> Service::BeginOnboarding(
    const Context& ctx, const platform::feishu::FeishuOnboardingInput& input) {
  std::unique_lock lock(onboard_mu_);
  const FeishuConfig config = Config();
  const bool configured = !config.app_id.empty() || !config.credential_ref.empty();
  if (input.expected_revision != config.revision || (configured && !input.replace_existing)) {
    return platform::feishu::ErrFeishuConflict;
  }
  if (onboard_ && Live(*onboard_) && Now().Before(onboard_->view.expires_at) &&
      onboard_->from.revision == config.revision) {
    return onboard_->view;
  }
  PLUVO_TRY(CheckAccountIdle(ctx, config.account_id));
  if (onboard_ && Live(*onboard_)) End(*onboard_, "cancelled", "");

  auto attempt = std::make_shared<OnboardingAttempt>();
  attempt->view.id = NewID();
  attempt->view.state = "starting";
  attempt->view.expires_at = Now().Add(kAttemptLifetime);
  attempt->view.poll_after_ms = Millis(attempt->interval);
  attempt->from = config;
  attempt->in_flight = true;
  std::tie(attempt->ctx, attempt->cancel) = WithCancel(Context());
  onboard_ = attempt;
  lock.unlock();

  Result<platform::feishu::RegistrationTicket> ticket = platform::feishu::ErrFeishuUnavailable;
  Result<std::string> png = Error("qr code: no link");
  {
    AttemptCall call(ctx, *attempt, kBeginLimit);
    ticket = deps_.registrar->Begin(call.ctx);
    if (ticket.ok()) png = QRCodePNG(ticket->url, kQRCodePixels);
  }

  lock.lock();
  attempt->in_flight = false;
  if (onboard_ != attempt || !Live(*attempt)) return attempt->view;
  if (Config().revision != attempt->from.revision) {
    End(*attempt, "conflict", "config_changed");
  } else if (!ticket.ok() || !png.ok() || ctx.Done()) {
    if (!ticket.ok()) {
      Log().Warn("feishu: app registration did not begin", {{"error", ticket.error().Message()}});
    }
    End(*attempt, "failed", "unavailable");
  } else {
    const Time now = Now();
    attempt->view.state = "pending";
    attempt->view.url = ticket->url;
    attempt->view.qr_code = "data:image/png;base64," + EncodeBase64(*png);
    attempt->view.expires_at = now.Add(ticket->expires_in);
    attempt->interval = ticket->interval;
    attempt->view.poll_after_ms = Millis(ticket->interval);
    attempt->next_poll = now.Add(ticket->interval);
    attempt->device_code = std::move(ticket->device_code);
  }
  return attempt->view;
}

namespace {

// What Feishu answered a poll: wait (longer when it asks to), save the approved app, or end.
void ApplyPollAnswer(OnboardingAttempt& attempt, const platform::feishu::RegistrationResult& result,
                     Time now) {
  attempt.view.issue.clear();
  const std::string& state = result.state;
  if (state == "pending") {
  } else if (state == "slow_down") {
    attempt.interval = std::min(attempt.interval + kSlowDownStep, kMaxPollInterval);
    attempt.next_poll = now.Add(attempt.interval);
    attempt.view.poll_after_ms = Millis(attempt.interval);
  } else if (state == "authorized") {
    attempt.approved = true;
    attempt.app_id = result.app_id;
    attempt.app_secret = result.app_secret;
    attempt.open_id = result.open_id;
    attempt.view.state = "saving";
    attempt.view.url.clear();
    attempt.view.qr_code.clear();
  } else if (state == "denied" || state == "failed" || state == "expired" ||
             state == "unsupported") {
    End(attempt, state, state);
  } else {
    End(attempt, "failed", "unavailable");
  }
}

}  // namespace

Result<FeishuOnboarding> Service::PollOnboarding(const Context& ctx, const std::string& id) {
  std::unique_lock lock(onboard_mu_);
  if (!onboard_ || onboard_->view.id != id) return platform::feishu::ErrFeishuNotFound;
  const std::shared_ptr<OnboardingAttempt> attempt = onboard_;
  Time now = Now();
  if (Live(*attempt)) {
    if (!now.Before(attempt->view.expires_at)) {
      End(*attempt, "expired", "");
    } else if (!attempt->view.config_saved && Config().revision != attempt->from.revision) {
      End(*attempt, "conflict", "config_changed");
    }
  }
  // Polling faster than announced does no harm: the view answers unchanged.
  if (!Live(*attempt) || attempt->in_flight || now.Before(attempt->next_poll)) {
    return attempt->view;
  }
  attempt->in_flight = true;
  attempt->next_poll = now.Add(attempt->interval);
  const bool approved = attempt->approved;
  platform::feishu::RegistrationResult kept{"authorized", attempt->app_id, attempt->app_secret,
                                            attempt->open_id};
  const std::string device_code = attempt->device_code;
  lock.unlock();

  Result<platform::feishu::RegistrationResult> result = kept;
  bool call_ok = true;
  {
    AttemptCall call(ctx, *attempt, kPollLimit);
    // Credentials of an earlier failed save are saved again without asking Feishu.
    if (!approved) result = deps_.registrar->Poll(call.ctx, device_code);
    call_ok = result.ok() && !call.ctx.Done();
  }
  kept = {};

  lock.lock();
  if (onboard_ != attempt || !Live(*attempt)) {
    attempt->in_flight = false;
    return attempt->view;
  }
  now = Now();
  if (!now.Before(attempt->view.expires_at)) {
    End(*attempt, "expired", "");
  } else if (Config().revision != attempt->from.revision) {
    End(*attempt, "conflict", "config_changed");
  } else if (!call_ok) {
    attempt->view.issue = "network";
  } else {
    ApplyPollAnswer(*attempt, *result, now);
  }
  if (result.ok()) result->app_secret.clear();
  if (!attempt->approved || !Live(*attempt) || !call_ok || ctx.Done()) {
    attempt->in_flight = false;
    return attempt->view;
  }

  // The save holds the attempt mutex while the commit takes the configuration gate.
  FeishuConfig next;
  next.app_id = attempt->app_id;
  next.account_id = NewID();
  next.authorized_users = {attempt->open_id};
  next.runtime = attempt->from.runtime;
  if (next.runtime.permission.empty()) next.runtime.permission = "ask";
  next.enabled = false;
  Result<FeishuConfig> committed = CommitConfig(ctx, attempt->from, next, attempt->app_secret);
  FeishuConfig saved;
  if (committed.ok()) {
    saved = *committed;
  } else {
    // A commit that applied the configuration and failed only in a later clean-up counts.
    saved = Config();
    if (saved.account_id != next.account_id || saved.credential_ref.empty()) {
      Log().Warn("feishu: onboarding could not save the new app",
                 {{"error", committed.error().Message()}});
      attempt->in_flight = false;
      attempt->view.issue = "save_failed";
      if (saved.revision != attempt->from.revision) End(*attempt, "conflict", "config_changed");
      return attempt->view;
    }
  }
  Forget(*attempt);
  attempt->view.config_saved = true;
  lock.unlock();

  platform::feishu::FeishuConfigInput enable;
  enable.app_id = saved.app_id;
  enable.enabled = true;
  enable.expected_revision = saved.revision;
  enable.authorized_users = saved.authorized_users;
  enable.runtime = saved.runtime;
  Result<FeishuConfig> switched = SaveConfig(ctx, enable);
  if (!switched.ok()) {
    Log().Info("feishu: the new app is saved but not switched on",
               {{"error", switched.error().Message()}});
  }

  lock.lock();
  attempt->in_flight = false;
  if (onboard_ != attempt || attempt->view.state == "cancelled") return attempt->view;
  attempt->view.enabled = switched.ok() && switched->enabled;
  End(*attempt, "completed", switched.ok() ? "" : "setup_required");
  return attempt->view;
}

Result<FeishuOnboarding> Service::CancelOnboarding(const std::string& id) {
  std::lock_guard lock(onboard_mu_);
  if (!onboard_ || onboard_->view.id != id) return platform::feishu::ErrFeishuNotFound;
  if (Live(*onboard_)) End(*onboard_, "cancelled", "");
  return onboard_->view;
}

void Service::CloseOnboarding() {
  std::lock_guard lock(onboard_mu_);
  if (onboard_ && Live(*onboard_)) End(*onboard_, "cancelled", "");
}

}  // namespace pluvo::service::feishu
