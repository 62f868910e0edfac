// Application: the whole server seen as one HTTP handler. It owns the kernel host with
// the ten application modules, the application context every module, background loop
// and request derives from, and two routers: the not-ready router, which answers until
// the start has succeeded, and the real router that module http builds. Requests on the
// real router are counted while in flight; once the application closes, no request enters
// and those in flight have kRequestDrain to finish before their contexts end.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<app::Application> application,
//                          app::NewApplication(web_client, config));
//   httpserver::Server server(application->Handler());
//   if (Error err = application->Start(ctx)) { /* still answers health, 503 elsewhere */ }
//   Error closed = application->Close(limit_ctx);   // waits for requests and the start
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"
#include "packages/kernel/host.h"
#include "packages/kernel/module.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/app/wait_counter.h"
#include "services/server/internal/http/system/static_tree.h"

namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core

namespace pluvo::app {

inline constexpr std::string_view kHostName = "quorvel-pluvo";
inline constexpr std::string_view kHealthPath = "/api/v1/health";

// The readiness texts.
inline constexpr std::string_view kNotStartedMessage = "application has not started";
inline constexpr std::string_view kStartingMessage = "application is starting";
inline constexpr std::string_view kClosingMessage = "application is closing or closed";
// How long a closing application lets requests in flight finish before it cancels them; well
// within the shutdown's limit, so that a cancelled request is still answered before the
// server cuts its connection.
inline constexpr std::chrono::milliseconds kRequestDrain{3000};

enum class ApplicationState { kNew = 0, kStarting, kRunning, kFailed, kClosing, kClosed };

// A wiring step of one module: builds its part of the server on the start thread.
using WiringStep = std::function<Error(const Context& ctx, const kernel::ModuleContext& module)>;

class Application : public std::enable_shared_from_this<Application> {
 public:
  // Closes the application when nobody did and joins its threads.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application itself as the server's handler (it keeps the application alive).
  [[nodiscard]] httpserver::Handler Handler();
  void ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w);
  // The requests whose whole answer is short work that never waits (the health check), for
  // the server to run on its event loop (ServerOptions::on_loop); it keeps the application
  // alive.
  [[nodiscard]] httpserver::LoopCheck LoopCheck();

  // Nothing while running, else why the application is not ready.
  [[nodiscard]] Error ReadinessError() const;

  // Starts the modules once, on a thread of its own, and waits for them or for ctx. A
  // ctx that ends before the start has succeeded aborts the start for good. A start that
  // waits for something outside that may come (the database of a hosted deployment)
  // returns at once with no error, so that the server answers meanwhile: its health
  // names the cause, and WaitStarted gives the start's end.
  [[nodiscard]] Error Start(const Context& ctx);
  // Waits for the start begun by Start to end (or for ctx) and gives its result.
  [[nodiscard]] Error WaitStarted(const Context& ctx);
  // Begins closing once and waits for the close or for ctx; the close carries on when
  // ctx ends first, and a later call waits again.
  [[nodiscard]] Error Close(const Context& ctx);

  // Starts one counted background loop with the application context; the loop must
  // return promptly once that context ends. Module workers makes the host's close wait
  // for every loop.
  void RunBackground(std::function<void(const Context&)> loop);

  ApplicationState State() const;
  const Config& config() const { return config_; }
  const kernel::Host& host() const { return host_; }
  // The context every request on the real router and every background loop derives from.
  const Context& context() const { return ctx_; }

  // For a command that serves the started application's services without HTTP (mcp
  // generation); null while the start has not assembled them.
  std::shared_ptr<service::generation::core::GenerationService> GenerationService() const;
  std::shared_ptr<service::workspacestate::Service> WorkspaceState() const;
  // The hooks later start-up steps installed into earlier services; empty before the start
  // has assembled them.
  std::vector<ApplicationAssembly::LateHook> LateHooks() const;

 private:
  friend Result<std::shared_ptr<Application>> NewApplication(http::system::StaticTree static_fs,
                                                             const Config& config);
  struct Token {};

 public:
  // Use NewApplication.
  Application(Token, http::system::StaticTree static_fs, const Config& config);

 private:
  Error Init();
  // ReadinessError with mu_ held.
  [[nodiscard]] Error ReadinessErrorLocked() const;
  void RunStart(Context start_ctx, CancelFunc start_cancel, CancelRegistration link);
  void ReportStartWait(const Error& cause);
  void RunClose(bool serving);

  // Module assembly (register_modules.cc, application_module.h, wire_http.cc,
  // start_workers.cc).
  [[nodiscard]] Error RegisterModules();
  template <typename T>
  kernel::ModuleStart ApplicationModule(kernel::ModuleID id, WiringStep step,
                                        kernel::ServiceKey<T> key, std::function<T()> value);
  kernel::ModuleStart ModuleStartWithExport(
      kernel::ModuleID id, WiringStep step,
      std::function<Error(const kernel::ModuleContext& module)> export_value);
  [[nodiscard]] Error WireHTTP(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error StartWorkers(const Context& ctx, const kernel::ModuleContext& module);
  // Waits until every loop has returned and joins their threads.
  void WaitForBackground();

  Config config_;
  http::system::StaticTree static_fs_;
  kernel::Host host_;
  std::unique_ptr<ApplicationAssembly> assembly_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // state_, start_err_, close_err_ and the choice of router
  ApplicationState state_ = ApplicationState::kNew;
  // Written by module http on the start thread; read only after the state is running.
  httpserver::Router router_;
  httpserver::Router unavailable_;
  OneShot start_done_;
  // Fired when the start ended or began to wait: Start returns then.
  OneShot start_answered_;
  Error start_err_;
  Error start_wait_;  // why the start waits, while it does
  OneShot close_done_;
  Error close_err_;
  WaitCounter requests_;
  WaitCounter background_workers_;

  std::mutex threads_mu_;  // the threads below
  std::thread start_thread_;
  std::thread close_thread_;
  std::vector<std::thread> background_threads_;
};

// The application in state new, with its ten modules registered.
[[nodiscard]] Result<std::shared_ptr<Application>> NewApplication(
    http::system::StaticTree static_fs, const Config& config);

// Begins the database files a first start on config's workspace creates (with the
// workspace's directories they go in), for Config::staged_databases: their images are
// written and synced while the caller loads and builds the application. Null for
// PostgreSQL or a workspace that cannot be resolved; the database module then does as
// without, and reports what failed.
[[nodiscard]] std::shared_ptr<repository::resources::StagedDatabaseFiles> StageDatabaseFiles(
    const Config& config);

}  // namespace pluvo::app
