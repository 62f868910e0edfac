/*
 * Drives a plug-in's sign-in to its end and filters what it may show the user.
 * RunSetupAuthentication takes one of two routes: the plug-in's own run callback, or the
 * StartAndPoll loop, which calls start once and then poll until a step is complete or fails. Both
 * routes send challenges through one GuardedPublish, which is closed before the result is
 * returned. Once the flow has ended, a cancelled context overrides whatever the plug-in reported.
 */
#include <memory>
#include <mutex>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/generationengine/setup.h"

namespace pluvo::generationengine {
namespace {

constexpr size_t kMaxVerificationURLBytes = 4096;
constexpr size_t kMaxUserCodeBytes = 128;
constexpr size_t kMaxPrivateStateBytes = 16384;
constexpr auto kDefaultPollInterval = std::chrono::seconds(1);

// The publish handed to the plug-in: one challenge at a time, none after the sign-in ended,
// so a callback the plug-in keeps can no longer reach the user.
class GuardedPublish {
 public:
  GuardedPublish(Context ctx, PublishChallenge publish)
      : ctx_(std::move(ctx)), publish_(std::move(publish)) {}

  // The lock is held across the call to publish_, so challenges cannot overlap and Finish waits
  // for one in progress. The publisher must not publish through the same guard, because mu_ is not
  // recursive.
  Error Publish(const SetupLoginChallenge& challenge) {
    std::lock_guard lock(mu_);
    if (finished_) return Error("login operation has finished");
    if (Error err = ctx_.Err()) return err;
    PLUVO_TRY(ValidateSetupLoginChallenge(challenge.verification_url, challenge.user_code));
    return publish_(challenge);
  }

  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    // Releases what the callback captured even if the plug-in keeps the guard alive; finished_
    // stops Publish before it could call the empty function.
    publish_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool finished_ = false;
  Context ctx_;
  PublishChallenge publish_;
};

// Any JSON text of 1 to 16384 bytes passes, so "{}" is enough.
bool ValidPrivateState(const json::Raw& state) {
  const std::string& text = state.text();
  return !text.empty() && text.size() <= kMaxPrivateStateBytes && json::Parse(text).ok();
}

// The host without its port, brackets of an IPv6 literal removed.
std::string_view HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // "[::1]:9000" gives "::1"; without a closing bracket the text comes back whole and matches no
    // loopback name.
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  // Only a lone colon marks a port: "localhost:8080" gives "localhost", while an unbracketed "::1"
  // stays whole.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

bool IsLoopbackName(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

Error StartAndPoll(const Context& ctx, const SetupAuthentication& auth, const SetupValues& values,
                   bool fresh, std::chrono::nanoseconds interval, GuardedPublish& guard) {
  Result<SetupLogin> step = auth.start(ctx, CloneSetupValues(values), fresh);
  // A complete step ends the loop at once: its private state is not checked and a challenge it
  // carries is not published.
  while (step.ok() && !step->complete) {
    if (!ValidPrivateState(step->private_state)) return Error("invalid private login state");
    if (!step->verification_url.empty() || !step->user_code.empty()) {
      PLUVO_TRY(guard.Publish({step->verification_url, step->user_code}));
    }
    if (ctx.WaitFor(interval)) return ctx.Err();
    json::Raw state = step->private_state;
    step = auth.poll(ctx, CloneSetupValues(values), state);
  }
  return step.ok() ? Error() : step.error();
}

}  // namespace

Error RunSetupAuthentication(const Context& ctx,
                             const std::optional<SetupAuthentication>& authentication,
                             const SetupValues& values, bool fresh,
                             std::chrono::nanoseconds poll_interval, PublishChallenge publish) {
  if (!authentication || !publish) return Error("login capability or publisher missing");
  const SetupAuthentication& auth = *authentication;
  // Applies the same rule as CheckAuthentication, since nothing in the parameter type shows that
  // the capability was frozen first.
  if (auth.run ? (auth.start || auth.poll) : (!auth.start || !auth.poll)) {
    return Error("invalid login capability");
  }
  if (Error err = ctx.Err()) return err;
  if (poll_interval <= std::chrono::nanoseconds::zero()) poll_interval = kDefaultPollInterval;

  auto guard = std::make_shared<GuardedPublish>(ctx, std::move(publish));
  Error result;
  if (auth.run) {
    // The plug-in may keep this callback; it holds the guard, never the caller's publish.
    PublishChallenge guarded = [guard](const SetupLoginChallenge& challenge) {
      return guard->Publish(challenge);
    };
    result = auth.run(ctx, CloneSetupValues(values), fresh, std::move(guarded));
  } else {
    result = StartAndPoll(ctx, auth, values, fresh, poll_interval, *guard);
  }
  guard->Finish();
  if (Error err = ctx.Err()) return err;
  return result;
}

Error ValidateSetupLoginChallenge(std::string_view verification_url, std::string_view user_code) {
  if (verification_url.size() > kMaxVerificationURLBytes || user_code.size() > kMaxUserCodeBytes) {
    return Error("invalid login challenge");
  }
  if (verification_url.empty()) {
    return user_code.empty() ? Error("invalid login challenge") : Error();
  }
  Result<URL> parsed = ParseURL(verification_url);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty() || parsed->user ||
      !parsed->fragment.empty() || !parsed->raw_fragment.empty()) {
    return Error("invalid login verification URL");
  }
  if (parsed->scheme == "https") return Error();
  if (parsed->scheme == "http" && IsLoopbackName(HostName(parsed->host))) return Error();
  return Error("invalid login verification URL");
}

}  // namespace pluvo::generationengine
