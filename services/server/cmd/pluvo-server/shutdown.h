// The one orderly shutdown of serve, whatever asks for it: an interrupt or terminate
// signal, the end of standard input (when the desktop shell asks for that), or serve
// itself on its way out.
//
//   ShutdownCoordinator coordinator(NewHTTPServerShutdown(cancel_serve, app, server));
//   StopFunc stop_signals = ShutdownOnSignals([&] { coordinator.Request(); });
//   ...
//   stop_signals();
//   coordinator.Request();   // runs the shutdown unless it ran already; waits for it
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "packages/base/context.h"
#include "packages/httpserver/server.h"
#include "services/server/internal/app/application.h"
#include "packages/base/one_shot.h"

namespace pluvo::cmd {

// How long the shutdown waits for the application and the HTTP server together.
inline constexpr std::chrono::seconds kShutdownLimit{5};

// Ends a watcher; works once, later calls do nothing.
using StopFunc = std::function<void()>;

class ShutdownCoordinator {
 public:
  explicit ShutdownCoordinator(std::function<void()> shutdown);

  // The first call runs the shutdown; every later or concurrent call returns once it has
  // finished. The shutdown counts as finished also when it throws.
  void Request();
  // True once the shutdown has begun.
  bool Started() const { return started_.Fired(); }
  // Blocks until the shutdown has finished.
  void WaitDone() const { done_.Wait(); }

 private:
  std::function<void()> shutdown_;
  std::once_flag once_;
  OneShot started_;
  OneShot done_;
};

// Delivers the interrupt and terminate signals to a watcher thread instead of ending the
// process. On the first one the watching stops (a second signal then ends the process at
// once) and request runs on the watcher thread. One watcher per process at a time.
[[nodiscard]] StopFunc ShutdownOnSignals(std::function<void()> request);

// Reads and discards fd until its end or a read failure, then calls request, on a thread
// of its own.
[[nodiscard]] StopFunc ShutdownOnStdinClose(int fd, std::function<void()> request);

// The shutdown of serve: cancels the serve context and closes the application on a thread
// of its own while the HTTP server shuts down, both within kShutdownLimit (then the
// server's connections are cut). A failing close is logged as "closing server
// application".
[[nodiscard]] std::function<void()> NewHTTPServerShutdown(
    CancelFunc cancel_serve, std::shared_ptr<app::Application> application,
    httpserver::Server* server, std::chrono::milliseconds limit = kShutdownLimit);

}  // namespace pluvo::cmd
