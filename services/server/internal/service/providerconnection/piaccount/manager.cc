// The pi program's sign-in runs: starting pi with the sign-in extension, reading its events
// on a thread per process, the status runs, and the one pending sign-in with its watcher.
#include "services/server/internal/service/providerconnection/piaccount/manager.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/providerconnection/login/records.h"

// POSIX leaves it to the program to declare this variable; PiAuthEnvironment walks it.
extern char** environ;

namespace pluvo::service::providerconnection::piaccount {

// Each of these errors is one object built at its first use. Callers wrap it with %w and add the
// cause, so the kind of failure stays recognisable whatever the detail says.
const Error& ErrUnavailable() {
  static const Error err = Sentinel("Pi account service is unavailable");
  return err;
}

const Error& ErrLoginNotFound() {
  static const Error err = Sentinel("Pi login attempt was not found");
  return err;
}

const Error& ErrInvalidInput() {
  static const Error err = Sentinel("Pi login input is invalid or no longer requested");
  return err;
}

// Named outside the anonymous namespace because Manager::AuthProcess holds it.
struct PiAuthEvent {
  std::string type;
  std::string event;
  std::string method;
  std::string id;
  std::string title;
  std::string message;
  std::string auth_url;
  std::string status;
  std::string pi_version;
  std::string code;
  // One type serves both pi's own requests and the extension's events, which fill different
  // members. A member missing from the line stays an empty string, so the readers compare text and
  // need no separate test for presence.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &PiAuthEvent::type), json::Field("event", &PiAuthEvent::event),
      json::Field("method", &PiAuthEvent::method), json::Field("id", &PiAuthEvent::id),
      json::Field("title", &PiAuthEvent::title), json::Field("message", &PiAuthEvent::message),
      json::Field("authUrl", &PiAuthEvent::auth_url), json::Field("status", &PiAuthEvent::status),
      json::Field("piVersion", &PiAuthEvent::pi_version), json::Field("code", &PiAuthEvent::code));
};

namespace {

// Counts from before pi is started, so a slow start uses up part of it.
constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr auto kLoginTimeout = std::chrono::seconds(600);
// When this many events wait, the reader thread blocks in Push and stops reading pi's output until
// Next takes one.
constexpr size_t kEventQueueCapacity = 16;

// The server's variables a pi sign-in run may see; everything else stays out.
constexpr std::array<std::string_view, 9> kPassedEnvironment = {
    "HOME",       "USERPROFILE", "PATH",       "TMPDIR",  "TEMP",
    "SystemRoot", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"};

// Keys in alphabetical order, as pi's RPC reader sees them.
struct PiAuthCommand {
  std::string id;
  std::string type;
  std::optional<std::string> value;
  // An absent value is left out of the JSON altogether. The start command therefore has just the
  // members id and type, while an answer to an input request has all three.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PiAuthCommand::id), json::Field("type", &PiAuthCommand::type),
      json::Field("value", &PiAuthCommand::value, json::kOmitEmpty));
};

// Further members are allowed because pi's lines carry more than is read here. A line that does
// not parse gives nullopt, which the reader skips without ending the run.
std::optional<PiAuthEvent> ParsePiAuthEvent(std::string_view line) {
  PiAuthEvent ev;
  if (UnmarshalComplete(line, &ev, json::DecodeOptions{.allow_unknown_fields = true})) {
    return std::nullopt;
  }
  return ev;
}

// Turns pi's failure code into text for the user. A code not listed here, or an empty one, gives
// the general message, so the raw code is not shown.
std::string_view PiLoginFailureMessage(std::string_view code) {
  if (code == "callback_port_in_use") {
    return "ChatGPT 登录回调端口 1455 正被占用，请先取消其他应用中的未完成登录，再重试。";
  }
  if (code == "device_id_unavailable") {
    return "无法读取或保存此安装的 ChatGPT 登录标识，请检查应用私有目录权限。";
  }
  return kLoginIncomplete;
}

// Builds the child's environment from nothing. An entry is copied whole when the part before its
// first '=' equals a listed name exactly: "PATH=/bin" passes, "PATH_X=/bin" does not.
std::vector<std::string> PiAuthEnvironment(std::string_view home, std::string_view action) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view kv(*entry);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    for (std::string_view passed : kPassedEnvironment) {
      if (name == passed) {
        env.emplace_back(kv);
        break;
      }
    }
  }
  // None of these three names is on the passed list, so a value in the server's own environment
  // cannot appear beside the one set here.
  env.push_back("PI_CODING_AGENT_DIR=" + std::string(home));
  env.push_back("QUORVEL_PI_AUTH_ACTION=" + std::string(action));
  env.emplace_back("PI_OFFLINE=1");
  return env;
}

}  // namespace

bool ValidAuthURL(std::string_view raw) {
  Result<URL> u = ParseURL(raw);
  return u.ok() && u->scheme == "https" && !u->host.empty() && !u->user.has_value();
}

// One started pi program: its events arrive through a queue of 16 that the reader thread
// fills and closes when the output ends.
struct Manager::AuthProcess {
  std::unique_ptr<Subprocess> child;
  std::mutex write_mu;  // guards writes to the child and input_closed
  bool input_closed = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PiAuthEvent> events;  // guarded by mu, as is closed
  bool closed = false;
  OneShot done;

  // Writes one command as one line. The lock keeps lines from different threads whole, and
  // input_closed turns a late command into ErrUnavailable instead of a write to a closed child.
  Error Send(const PiAuthCommand& command) {
    std::lock_guard lock(write_mu);
    if (input_closed) return ErrUnavailable();
    return child->WriteStdin(json::Marshal(command) + "\n");
  }

  // False when ctx ended before there was room.
  bool Push(const Context& ctx, PiAuthEvent ev) {
    // The callback takes the mutex before it notifies. Otherwise the context could end between the
    // waiter's check and its sleep, and the wake-up would be lost.
    CancelRegistration wake = ctx.AfterCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return events.size() < kEventQueueCapacity || ctx.Done(); });
    wake.Stop();
    if (ctx.Done()) return false;
    events.push_back(std::move(ev));
    cv.notify_all();
    return true;
  }

  // The next event; nullopt once the queue is closed and empty or ctx has ended.
  std::optional<PiAuthEvent> Next(const Context& ctx) {
    CancelRegistration wake = ctx.AfterCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !events.empty() || closed || ctx.Done(); });
    wake.Stop();
    // Events still queued are handed out after closing, but not once ctx has ended. A caller that
    // must see the last events therefore has to wait with a context that does not end.
    if (events.empty() || ctx.Done()) return std::nullopt;
    PiAuthEvent ev = std::move(events.front());
    events.pop_front();
    // Wakes a reader that is waiting in Push for room.
    cv.notify_all();
    return ev;
  }

  void CloseEvents() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }

  // Runs on the process's own thread until the output ends. It passes on two kinds of line, the
  // extension's pluvo_auth events and pi's UI requests, and drops the rest, such as the replies to
  // get_state.
  void Read(const Context& ctx) {
    for (;;) {
      Result<std::optional<std::string>> line = child->ReadLine(kMaxOutputLine);
      if (!line.ok()) {
        // Too long a line (or a cancelled read): nothing more is read; the program
        // still ends by itself or with its context.
        child->AwaitExit(std::chrono::milliseconds(-1));
        break;
      }
      if (!line->has_value()) break;
      std::optional<PiAuthEvent> ev = ParsePiAuthEvent(**line);
      if (!ev) continue;
      // The extension's events come wrapped: the message of a notify request is itself JSON. A
      // message holding type "pluvo_auth" and event "url" goes into the queue as that inner event,
      // while a notify with any other text is dropped.
      if (ev->type == "extension_ui_request" && ev->method == "notify") {
        std::optional<PiAuthEvent> inner = ParsePiAuthEvent(ev->message);
        if (!inner || inner->type != "pluvo_auth") continue;
        ev = std::move(inner);
      }
      if (ev->type != "pluvo_auth" && ev->type != "extension_ui_request") continue;
      Push(ctx, std::move(*ev));  // dropped when the program's context has ended
    }
    child->AwaitExit(std::chrono::milliseconds(-1));
    {
      // The flag is set under the same lock as Close, so a Send either finishes its write before
      // the child is closed or sees the flag and refuses.
      std::lock_guard lock(write_mu);
      input_closed = true;
      child->Close();
    }
    // Comes last, so whoever finds the queue closed knows that the child's exit has been awaited
    // and its input closed.
    CloseEvents();
  }
};

// The running sign-in; guarded by the Manager's mu_.
struct Manager::Pending {
  std::string login_id;
  CancelFunc cancel;  // of the sign-in's 10-minute context
  std::shared_ptr<AuthProcess> process;
  // Fired by WatchLogin after the final status is stored; CancelPending waits on it.
  OneShot done;
  // The id of the input request pi is waiting on, empty when there is none. SubmitLoginInput
  // answers under this id.
  std::string input_id;
  // Set before the context is cancelled, so WatchLogin can tell a cancelled sign-in from a failed
  // one.
  bool canceled = false;
};

Manager::Manager(std::string executable, std::string home, std::string extension, Hooks hooks)
    : executable_(std::string(strings::TrimSpace(executable))),
      home_(std::move(home)),
      extension_(std::move(extension)),
      workspace_admission_(std::move(hooks.workspace_admission)),
      availability_(std::move(hooks.availability)),
      plugin_available_(std::move(hooks.plugin_available)),
      plugin_admission_(std::move(hooks.plugin_admission)) {}

// Closing waits for outstanding leases, which matters because the detached watcher still uses this
// object until it gives its lease back.
Manager::~Manager() { (void)Close(Context::Background()); }

// Takes the workspace first and the lifecycle second, and returns one release that undoes both in
// reverse order. Every caller has to call leave on each of its paths; the returned ctx is the one
// to work with from then on.
Result<Manager::Entered> Manager::Enter(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  Release admitted = [] {};
  if (workspace_admission_) {
    Result<Release> release = workspace_admission_(ctx);
    if (!release.ok()) return release.error();
    // The hook may succeed with an empty function; the no-op then stays in place, so admitted can
    // be called without a check.
    if (*release) admitted = std::move(*release);
  }
  Result<login::Lifecycle::Entry> entry = life_.Enter(ctx);
  if (!entry.ok()) {
    // The workspace was already granted here and has to be given back, since the caller gets no
    // leave to call.
    admitted();
    return entry.error();
  }
  login::OnceRelease leave([release = entry->release, admitted] {
    release();
    admitted();
  });
  return Entered{.ctx = entry->ctx, .leave = leave};
}

AccountStatus Manager::DefaultStatus() const {
  return AccountStatus{.status = "unavailable", .pi_home = home_};
}

// Starts pi for one action and returns once the first command is written. The plug-in's admission
// is taken for "login" only. Until the reader thread exists, each failure must release it through
// fail; afterwards the thread does so when pi's output ends.
Result<std::shared_ptr<Manager::AuthProcess>> Manager::Start(const Context& ctx,
                                                             std::string_view action) {
  Release plugin_release = [] {};
  if (action == "login") {
    if (plugin_available_ && !plugin_available_()) return ErrUnavailable();
    if (plugin_admission_) {
      Result<Release> admitted = plugin_admission_();
      if (!admitted.ok()) return Errorf("%w: %w", ErrUnavailable(), admitted.error());
      if (*admitted) plugin_release = std::move(*admitted);
    }
  }
  auto fail = [&](Error err) -> Error {
    plugin_release();
    return err;
  };
  if (executable_.empty() || home_.empty() || extension_.empty()) return fail(ErrUnavailable());
  const std::string work = home_ + "/account-work";
  // MkdirAll yields an Error, which is true on failure, so the second directory is tried only when
  // the first exists. pi gets its own working directory inside the home, away from the server's.
  if (MkdirAll(home_, 0700) || MkdirAll(work, 0700)) return fail(ErrUnavailable());

  // pi has neither MCP nor approval prompts and refuses the flags that would turn them off.
  SubprocessOptions options{
      .path = executable_,
      .args = {"--mode", "rpc", "--no-session", "--no-tools", "--no-context-files",
               "--no-extensions", "--no-skills", "--no-prompt-templates", "--no-themes", "-e",
               extension_},
      .dir = work,
      .env = PiAuthEnvironment(home_, action),
  };
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(ctx, std::move(options));
  if (!child.ok()) return fail(Errorf("%w: %w", ErrUnavailable(), child.error()));

  auto process = std::make_shared<AuthProcess>();
  process->child = std::move(*child);
  // The lambda holds a share of the process, so the process outlives its owner for as long as the
  // thread runs. The plug-in is released before done fires, so whoever has waited on done finds it
  // already free.
  Result<std::thread> reader = StartThread<std::thread>([process, ctx, plugin_release] {
    process->Read(ctx);
    plugin_release();
    process->done.Fire();
  });
  if (!reader.ok()) {
    process->child->Terminate();
    process->child->Close();
    return fail(Errorf("%w: %w", ErrUnavailable(), reader.error()));
  }
  // Fires done once pi's output ends, and every owner of the process waits on done.
  reader->detach();
  // pi is running but idle at this point; the command is the first line it receives.
  if (Error err = process->Send({.id = "pluvo-auth-start", .type = "get_state"})) {
    process->child->Terminate();
    // There is no call to fail here, because the reader thread already owns the plug-in's release
    // and a second one would release it twice. Waiting lets that thread finish first.
    process->done.Wait();
    return Errorf("%w: %w", ErrUnavailable(), err);
  }
  return process;
}

// Starts pi for one short action and takes the first status event as the answer. The answer begins
// as ErrUnavailable, which stands when pi reports a failure or ends without a status.
Result<AccountStatus> Manager::RunStatus(const Context& ctx, std::string_view action) {
  auto [run_ctx, cancel] = WithTimeout(ctx, kStatusTimeout);
  Result<std::shared_ptr<AuthProcess>> started = Start(run_ctx, action);
  if (!started.ok()) {
    cancel();
    return started.error();
  }
  std::shared_ptr<AuthProcess> process = *started;
  Result<AccountStatus> answer = ErrUnavailable();
  for (;;) {
    std::optional<PiAuthEvent> ev = process->Next(run_ctx);
    if (!ev) {
      // The caller's own context is looked at first: if the request was cancelled, that error is
      // returned and not a time-out of pi.
      if (Error err = ctx.Err()) {
        answer = err;
      } else if (run_ctx.Done()) {
        // pi gave no status in time: the service is not there for this request.
        answer = Errorf("%w: pi gave no account status within %d s", ErrUnavailable(),
                        std::chrono::seconds(kStatusTimeout).count());
      }
      break;
    }
    if (ev->event == "status") {
      AccountStatus status = DefaultStatus();
      status.status = ev->status;
      status.pi_version = ev->pi_version;
      answer = status;
      break;
    }
    if (ev->event == "failed") break;
  }
  // Has to come before the wait. The reader may be blocked in Push on a full queue that nobody
  // empties any more, and the cancelled context is what lets it go on.
  cancel();
  process->done.Wait();
  return answer;
}

Result<AccountStatus> Manager::Account(const Context& ctx) {
  // Answers without starting pi or taking any lease: with the plug-in gone, the account reads as
  // signed out.
  if (plugin_available_ && !plugin_available_()) {
    return AccountStatus{.status = "loggedOut", .pi_home = home_};
  }
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  // Account, Logout, BeginLogin and CancelLogin take this turn, so they run one at a time. Login
  // and SubmitLoginInput do not, which keeps them answering while BeginLogin waits for pi.
  if (Error err = control_.Take(entered.ctx)) {
    entered.leave();
    return err;
  }
  Result<AccountStatus> status = RunStatus(entered.ctx, "status");
  if (status.ok()) {
    const bool signed_in = status->status == "loggedIn";
    // Without a hook, available simply follows the sign-in. With one, the hook decides and gets
    // the sign-in as an argument.
    status->available = availability_ ? availability_(entered.ctx, signed_in) : signed_in;
  }
  control_.Give();
  entered.leave();
  return status;
}

Result<AccountStatus> Manager::Logout(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  if (Error err = control_.Take(entered.ctx)) {
    entered.leave();
    return err;
  }
  // The work sits in a lambda so that an early return from PLUVO_TRY still passes the Give and
  // leave below.
  Result<AccountStatus> status = [&]() -> Result<AccountStatus> {
    // Ends a running sign-in and waits for it first, so it cannot complete after the logout and
    // leave the account signed in again.
    PLUVO_TRY(CancelPending(entered.ctx));
    ++revision_;
    Result<AccountStatus> out = RunStatus(entered.ctx, "logout");
    if (out.ok()) out->available = availability_ ? availability_(entered.ctx, false) : false;
    ++revision_;
    return out;
  }();
  control_.Give();
  entered.leave();
  return status;
}

Error Manager::CancelPending(const Context& ctx) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
    if (pending) {
      pending->canceled = true;
      pending->cancel();
    }
  }
  // The wait happens without mu_, because WatchLogin needs that lock to store the final status
  // before it fires done. With no pending sign-in this is an immediate success.
  if (pending && !pending->done.WaitOrEnd(ctx)) return ctx.Err();
  return Error();
}

Result<LoginAttempt> Manager::BeginLogin(const Context& ctx, LoginOptions options) {
  // Without its plug-in there is no sign-in to begin, nor a status worth asking pi for.
  if (plugin_available_ && !plugin_available_()) return ErrUnavailable();
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  if (Error err = control_.Take(entered.ctx)) {
    entered.leave();
    return err;
  }
  Result<LoginAttempt> answer = [&]() -> Result<LoginAttempt> {
    {
      std::lock_guard lock(mu_);
      // A second request joins the sign-in already running and gets its present state. A cancelled
      // one, or force_browser, falls through to the cancellation below and then a new start.
      if (pending_ && !pending_->canceled && !options.force_browser) {
        return attempts_.at(pending_->login_id);
      }
    }
    PLUVO_TRY(CancelPending(entered.ctx));
    if (!options.force_browser) {
      PLUVO_ASSIGN_OR_RETURN(AccountStatus status, RunStatus(entered.ctx, "status"));
      // An account already signed in gets an attempt that is complete from the start. It is stored
      // like the others, so a later Login with its id finds it.
      if (status.status == "loggedIn") {
        LoginAttempt existing{.login_id = platform::id::MustRandomID("pi-existing"),
                              .status = "completed"};
        std::lock_guard lock(mu_);
        attempts_[existing.login_id] = existing;
        return existing;
      }
    }
    // The sign-in outlives this request but still holds the workspace and ends with Close.
    PLUVO_ASSIGN_OR_RETURN(Entered background, Enter(Context::Background()));
    auto [login_ctx, login_cancel] = WithTimeout(background.ctx, kLoginTimeout);
    Result<std::shared_ptr<AuthProcess>> process = Start(login_ctx, "login");
    if (!process.ok()) {
      login_cancel();
      background.leave();
      return process.error();
    }
    auto pending = std::make_shared<Pending>();
    pending->login_id = platform::id::MustRandomID("pi-login");
    pending->cancel = login_cancel;
    pending->process = *process;
    {
      // The attempt must be in the map before the watcher starts, since WatchLogin fetches it with
      // at(), which throws for an unknown id.
      std::lock_guard lock(mu_);
      pending_ = pending;
      attempts_[pending->login_id] =
          LoginAttempt{.login_id = pending->login_id, .status = "pending"};
    }
    OneShot ready;
    Result<std::thread> watcher =
        StartThread<std::thread>([this, pending, login_ctx = login_ctx, login_cancel = login_cancel,
                                  leave = background.leave, ready] {
          WatchLogin(pending, login_ctx, login_cancel, leave, ready);
        });
    if (!watcher.ok()) {
      // Nobody would follow the login: pi stops, and the attempt is gone.
      login_cancel();
      pending->process->child->Terminate();
      pending->process->done.Wait();
      {
        std::lock_guard lock(mu_);
        if (pending_ == pending) pending_.reset();
        attempts_.erase(pending->login_id);
      }
      background.leave();
      return Errorf("%w: %w", ErrUnavailable(), watcher.error());
    }
    // Holds the sign-in's Enter lease until it leaves, and Close waits for that lease.
    watcher->detach();
    // Waits until there is something to show: an address, an input request or the end of the
    // sign-in. If the request ends earlier, the sign-in is stopped too, because its caller never
    // learned the id.
    if (!ready.WaitOrEnd(entered.ctx)) {
      login_cancel();
      pending->done.Wait();
      return entered.ctx.Err();
    }
    // Reads the attempt afresh, so a sign-in that failed before showing an address is returned
    // with its final status and error.
    std::lock_guard lock(mu_);
    return attempts_.at(pending->login_id);
  }();
  control_.Give();
  entered.leave();
  return answer;
}

// Follows one sign-in to its end on its own thread and is the only place that stores its final
// status. Finished attempts stay in attempts_, so Login can still report how they ended.
void Manager::WatchLogin(std::shared_ptr<Pending> pending, Context login_ctx,
                         CancelFunc login_cancel, login::OnceRelease leave, OneShot ready) {
  const std::shared_ptr<AuthProcess>& process = pending->process;
  std::string final_status = "failed";
  for (;;) {
    // Waits with a context that does not end, so events already queued are still read after a
    // cancellation. The loop stops when the reader closes the queue.
    std::optional<PiAuthEvent> ev = process->Next(Context::Background());
    if (!ev) break;
    std::lock_guard lock(mu_);
    LoginAttempt& attempt = attempts_.at(pending->login_id);
    if (ev->type == "extension_ui_request" && ev->method == "input") {
      pending->input_id = ev->id;
      attempt.input_required = true;
      attempt.input_prompt = std::string(kInputPrompt);
      ready.Fire();
    } else if (ev->event == "url") {
      // An address that fails the check is ignored: the attempt stays pending and BeginLogin goes
      // on waiting.
      if (ValidAuthURL(ev->auth_url)) {
        attempt.auth_url = ev->auth_url;
        ready.Fire();
      }
    } else if (ev->event == "completed") {
      (void)process->Send({.id = "pluvo-auth-completed", .type = "get_state"});
      // Only noted here; the attempt still reads "pending" until pi has exited and the block below
      // stores the result.
      final_status = "completed";
    } else if (ev->event == "failed") {
      attempt.error = std::string(PiLoginFailureMessage(ev->code));
      (void)process->Send({.id = "pluvo-auth-failed", .type = "get_state"});
    }
  }
  process->done.Wait();
  const bool expired = Is(login_ctx.Err(), ErrDeadlineExceeded());
  login_cancel();
  {
    std::lock_guard lock(mu_);
    // Cancellation wins over expiry, and both win over what pi reported: a sign-in that pi
    // completed but that was cancelled before pi exited ends as "canceled".
    if (pending->canceled || life_.Closed()) {
      final_status = "canceled";
    } else if (expired) {
      final_status = "expired";
    }
    LoginAttempt& attempt = attempts_.at(pending->login_id);
    attempt.status = final_status;
    // The address and the prompt are of no use after the end, so a finished attempt carries only
    // its status and perhaps an error.
    attempt.auth_url.clear();
    attempt.input_required = false;
    attempt.input_prompt.clear();
    if (final_status == "failed" && attempt.error.empty()) attempt.error = kLoginIncomplete;
    // Compares first, so only this sign-in's own entry is cleared.
    if (pending_ == pending) pending_.reset();
    ++revision_;
  }
  // Releases a BeginLogin still waiting when pi ended without an address or prompt. After an
  // earlier Fire it has nobody left to wake.
  ready.Fire();
  pending->done.Fire();
  // Must stay last: once the lease is back, Close can finish and the Manager may be destroyed, so
  // nothing after this may touch its members.
  leave();
}

Result<LoginAttempt> Manager::Login(const Context& ctx, std::string_view login_id) {
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  Result<LoginAttempt> answer = ErrLoginNotFound();
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(strings::TrimSpace(login_id));
    if (it != attempts_.end()) answer = it->second;
  }
  entered.leave();
  return answer;
}

Result<LoginAttempt> Manager::CancelLogin(const Context& ctx, std::string_view login_id) {
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  if (Error err = control_.Take(entered.ctx)) {
    entered.leave();
    return err;
  }
  Result<LoginAttempt> answer = [&]() -> Result<LoginAttempt> {
    {
      std::lock_guard lock(mu_);
      // Only the running sign-in can be cancelled; the id of a finished one gives ErrLoginNotFound
      // even though Login still knows it.
      if (!pending_ || pending_->login_id != login_id) return ErrLoginNotFound();
    }
    PLUVO_TRY(CancelPending(entered.ctx));
    std::lock_guard lock(mu_);
    // The wait above has passed, so the watcher has already stored the final status that is
    // returned here.
    return attempts_.at(std::string(login_id));
  }();
  control_.Give();
  entered.leave();
  return answer;
}

Result<LoginAttempt> Manager::SubmitLoginInput(const Context& ctx, std::string_view login_id,
                                               std::string_view value) {
  PLUVO_ASSIGN_OR_RETURN(Entered entered, Enter(ctx));
  Result<LoginAttempt> answer = [&]() -> Result<LoginAttempt> {
    // Blanks alone are refused, but accepted input is sent untrimmed. The limit counts bytes, not
    // characters.
    if (strings::TrimSpace(value).empty() || value.size() > kMaxLoginInput)
      return ErrInvalidInput();
    // Held across Send, so the watcher cannot put a newer request's id in place between the check,
    // the answer and the clearing below.
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->login_id != login_id || pending_->input_id.empty() ||
        pending_->canceled) {
      return ErrInvalidInput();
    }
    if (Error err = pending_->process->Send({.id = pending_->input_id,
                                             .type = "extension_ui_response",
                                             .value = std::string(value)})) {
      return Errorf("%w: %w", ErrUnavailable(), err);
    }
    // Cleared only after a successful write: one request takes one answer, while a failed write
    // leaves the request open. A second submission is refused until pi asks again.
    pending_->input_id.clear();
    LoginAttempt& attempt = attempts_.at(pending_->login_id);
    attempt.input_required = false;
    attempt.input_prompt.clear();
    return attempt;
  }();
  entered.leave();
  return answer;
}

Error Manager::Close(const Context& ctx) { return life_.Close(ctx); }

}  // namespace pluvo::service::providerconnection::piaccount
