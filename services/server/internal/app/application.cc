#include "services/server/internal/app/application.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/app/database_watch.h"
#include "services/server/internal/app/http_options.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"

namespace pluvo::app {

namespace {

Error ClosingError() { return Error(std::string(kClosingMessage), ErrorKind::kUnavailable); }

// The agent bridge token guards the agent's way back into the server, so it comes from
// the secure random source with 128 bits and never from anything guessable.
Result<std::string> GenerateBridgeToken() {
  Result<std::string> digits = crypto::RandomHex(16);
  if (!digits.ok()) return Errorf("generating agent bridge token: %w", digits.error());
  return "bridge-" + *digits;
}

// Undoes what a request on the real router set up, on every way out of it.
class RequestScope {
 public:
  RequestScope(httpserver::Request& req, WaitCounter& requests, const Context& app_ctx)
      : req_(req), requests_(requests), original_(req.Context()) {
    auto [ctx, cancel] = WithCancel(original_);
    cancel_ = cancel;
    // Runs at once when the application context has already ended.
    link_ = app_ctx.AfterCancel([cancel] { cancel(); });
    req_.SetContext(ctx);
  }
  ~RequestScope() {
    cancel_();
    link_.Stop();
    req_.SetContext(original_);
    requests_.Done();
    // What the request freed goes back to the system once requests have been quiet a while.
    platform::memory::ProcessFreedMemoryReturn().WorkEnded();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  httpserver::Request& req_;
  WaitCounter& requests_;
  Context original_;
  CancelFunc cancel_;
  CancelRegistration link_;
};

}  // namespace

Application::Application(Token, http::system::StaticTree static_fs, const Config& config)
    : config_(config), static_fs_(std::move(static_fs)) {}

Result<std::shared_ptr<Application>> NewApplication(http::system::StaticTree static_fs,
                                                    const Config& config) {
  auto application =
      std::make_shared<Application>(Application::Token{}, std::move(static_fs), config);
  PLUVO_TRY(application->Init());
  return application;
}

Error Application::Init() {
  config_.agent_bridge_token = strings::TrimSpaceCopy(config_.agent_bridge_token);
  if (config_.agent_bridge_token.empty()) {
    PLUVO_ASSIGN_OR_RETURN(config_.agent_bridge_token, GenerateBridgeToken());
  }
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  Result<kernel::Host> host = kernel::NewHost(Context::Background(), kHostName);
  if (!host.ok()) {
    cancel_();
    return host.error();
  }
  host_ = *host;
  assembly_ = std::make_unique<ApplicationAssembly>(
      config_, ctx_, [this](const Error& cause) { ReportStartWait(cause); });

  Result<httpserver::Router> unavailable =
      http::router::NewUnavailableRouter([this] { return ReadinessError(); }, HTTPOptions(config_));
  if (!unavailable.ok()) {
    cancel_();
    host_.Close(Context::Background()).Ignore();
    return unavailable.error();
  }
  unavailable_ = *unavailable;

  if (Error err = RegisterModules()) {
    cancel_();
    host_.Close(Context::Background()).Ignore();
    return err;
  }
  return Error();
}

Application::~Application() {
  // Nothing may outlive the application: a start, requests or loops still running.
  Close(Context::Background()).Ignore();
  std::lock_guard lock(threads_mu_);
  if (start_thread_.joinable()) start_thread_.join();
  if (close_thread_.joinable()) close_thread_.join();
  for (std::thread& thread : background_threads_) {
    if (thread.joinable()) thread.join();
  }
}

httpserver::Handler Application::Handler() {
  std::shared_ptr<Application> self = shared_from_this();
  return
      [self](httpserver::Request& req, httpserver::ResponseWriter& w) { self->ServeHTTP(req, w); };
}

httpserver::LoopCheck Application::LoopCheck() {
  std::shared_ptr<Application> self = shared_from_this();
  return [self](std::string_view method, std::string_view path) {
    // The health check goes to the not-ready router whatever the state, as below.
    return path == kHealthPath && self->unavailable_.RunsOnLoop(method, path);
  };
}

void Application::ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w) {
  // The health check never waits and is never counted: it reports readiness itself.
  if (req.Path() == kHealthPath) {
    unavailable_.ServeHTTP(req, w);
    return;
  }
  std::unique_lock lock(mu_);
  if (state_ != ApplicationState::kRunning) {
    lock.unlock();
    unavailable_.ServeHTTP(req, w);
    return;
  }
  requests_.Add();
  httpserver::Router router = router_;
  lock.unlock();

  auto scope = std::make_shared<RequestScope>(req, requests_, ctx_);
  router.ServeHTTP(req, w);
  // An answer given once the body has arrived is part of the request: the request ends, and
  // its context with it, after it.
  if (w.Deferred()) w.AfterAnswer([scope] {});
}

Error Application::ReadinessError() const {
  std::lock_guard lock(mu_);
  return ReadinessErrorLocked();
}

Error Application::ReadinessErrorLocked() const {
  switch (state_) {
    case ApplicationState::kNew:
      return Error(std::string(kNotStartedMessage), ErrorKind::kUnavailable);
    case ApplicationState::kStarting:
      if (start_wait_) return start_wait_;
      return Error(std::string(kStartingMessage), ErrorKind::kUnavailable);
    case ApplicationState::kRunning:
      // Written by the start, which has ended.
      if (assembly_ && assembly_->database_watch) return assembly_->database_watch->Outage();
      return Error();
    case ApplicationState::kFailed:
      return start_err_;
    case ApplicationState::kClosing:
    case ApplicationState::kClosed:
      break;
  }
  return ClosingError();
}

ApplicationState Application::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error Application::Start(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Only the first call starts; later ones answer with the state the start reached.
    if (state_ != ApplicationState::kNew) return ReadinessErrorLocked();
    state_ = ApplicationState::kStarting;
    auto [start_ctx, start_cancel] = WithCancel(ctx);
    CancelFunc cancel_start = start_cancel;
    CancelRegistration link = ctx_.AfterCancel([cancel_start] { cancel_start(); });
    std::lock_guard threads(threads_mu_);
    Result<std::thread> started =
        StartThread<std::thread>([this, start_ctx, start_cancel, link]() mutable {
          RunStart(start_ctx, start_cancel, std::move(link));
        });
    if (!started.ok()) {
      // Nothing began: a later call may start it, and a close finds it never started.
      state_ = ApplicationState::kNew;
      start_cancel();
      return Errorf("starting the application: %w", started.error());
    }
    start_thread_ = std::move(*started);
  }

  if (start_answered_.WaitOrEnd(ctx)) {
    std::lock_guard lock(mu_);
    return start_err_;  // none while the start still waits
  }
  bool abort = false;
  {
    std::lock_guard lock(mu_);
    abort = state_ != ApplicationState::kRunning;
  }
  if (!abort) return Error();
  // The caller gave up: the application can no longer become running.
  cancel_();
  return ctx.Err();
}

void Application::RunStart(Context start_ctx, CancelFunc start_cancel, CancelRegistration link) {
  Error err = host_.Start(start_ctx);
  std::unique_lock lock(mu_);
  if (!err) {
    err = start_ctx.Err();
    if (!err && (state_ != ApplicationState::kStarting || ctx_.Done())) err = ClosingError();
  }
  if (err) {
    lock.unlock();
    cancel_();
    Error closed = host_.Close(Context::Background());
    err = Join(err, closed);
    lock.lock();
  }
  start_err_ = err;
  bool running = false;
  if (state_ == ApplicationState::kStarting) {
    state_ = err ? ApplicationState::kFailed : ApplicationState::kRunning;
    running = !err;
  }
  start_wait_ = Error();
  start_done_.Fire();
  start_answered_.Fire();
  lock.unlock();
  // The clean-up of the database projects' directories waits until the server answers, as
  // nothing of the start needs it; the project operations wait for it through their lock.
  if (running && assembly_ && assembly_->workspace_state) {
    assembly_->workspace_state->BeginRecovery();
  }
  if (running) {
    // A capability whose hook no start-up step installed fails only when a user reaches it:
    // say so now, by name.
    for (const ApplicationAssembly::LateHook& hook : LateHooks()) {
      if (!hook.installed)
        Log().Error("start-up left a hook uninstalled", {{"capability", hook.capability}});
    }
  }
  start_cancel();
  link.Stop();
}

void Application::ReportStartWait(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    if (state_ != ApplicationState::kStarting) return;
    start_wait_ = cause;
  }
  // Start returns now: the server answers while the start waits, its health naming why.
  if (cause) start_answered_.Fire();
}

Error Application::WaitStarted(const Context& ctx) {
  if (!start_done_.WaitOrEnd(ctx)) return ctx.Err();
  std::lock_guard lock(mu_);
  return start_err_;
}

Error Application::Close(const Context& ctx) {
  bool begin = false;
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    if (state_ < ApplicationState::kClosing) {
      // No start will come.
      if (state_ == ApplicationState::kNew) {
        start_done_.Fire();
        start_answered_.Fire();
      }
      serving = state_ == ApplicationState::kRunning;
      state_ = ApplicationState::kClosing;
      begin = true;
    }
  }
  if (begin) {
    // A start in progress ends now. A running application first lets the requests in flight
    // finish (RunClose): cut short, a request that has written would answer a failure.
    if (!serving) cancel_();
    std::unique_lock threads(threads_mu_);
    Result<std::thread> closer = StartThread<std::thread>([this, serving] { RunClose(serving); });
    if (closer.ok()) {
      close_thread_ = std::move(*closer);
    } else {
      // The caller closes, then, however long its context lasts.
      threads.unlock();
      RunClose(serving);
    }
  }
  if (!close_done_.WaitOrEnd(ctx)) return ctx.Err();
  std::lock_guard lock(mu_);
  return close_err_;
}

void Application::RunClose(bool serving) {
  // A start in progress finishes first (it fails: the application context has ended), so
  // the host is never closed while it still starts on another thread.
  start_done_.Wait();
  // No request enters any more; those in flight have a while to finish before every request
  // context and background loop sees the end.
  if (serving) {
    requests_.WaitFor(config_.request_drain.count() > 0 ? config_.request_drain : kRequestDrain);
  }
  cancel_();
  requests_.Wait();
  Error err = host_.Close(Context::Background());
  {
    std::lock_guard lock(mu_);
    close_err_ = err;
    state_ = ApplicationState::kClosed;
  }
  close_done_.Fire();
}

}  // namespace pluvo::app
