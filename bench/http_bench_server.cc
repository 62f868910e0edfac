// A server built from the HTTP core as the application assembles it (the common chain in
// router order, the request log included, written by the process logger as `serve` installs
// it: console lines to standard error, JSON lines to daily files named after --log-file)
// with one health-like route and one event stream that sends a first event and then stays
// quiet until its client leaves, for http_bench.sh. At --log-level info the request log
// writes nothing for a 200 answer. Prints "PORT <n>" once it serves, and serves until
// SIGTERM.
//
//   http_bench_server --token T --log-file /tmp/requests.log --log-level debug
//       --max-connections 4096 --max-workers 256 --io-threads 0
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/log.h"
#include "packages/httpserver/event_stream.h"
#include "packages/httpserver/server.h"
#include "services/server/internal/http/middleware/cors.h"
#include "services/server/internal/http/middleware/debug_gate.h"
#include "services/server/internal/http/middleware/edition.h"
#include "services/server/internal/http/middleware/recovery.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/middleware/request_logger.h"
#include "services/server/internal/http/middleware/sidecar_token.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/platform/logging/logger_setup.h"

namespace {

using namespace pluvo;
using namespace pluvo::http;

struct Health {
  std::string status;
  std::string version;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("status", &Health::status),
                                                      json::Field("version", &Health::version));
};

}  // namespace

int main(int argc, char** argv) {
  std::string token;
  std::string log_file;
  std::string log_level = "debug";
  size_t max_connections = httpserver::ServerOptions().max_connections;
  size_t max_workers = httpserver::ServerOptions().max_workers;
  size_t io_threads = httpserver::ServerOptions().io_threads;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--token") token = argv[i + 1];
    if (flag == "--log-file") log_file = argv[i + 1];
    if (flag == "--log-level") log_level = argv[i + 1];
    if (flag == "--max-connections") max_connections = std::stoul(argv[i + 1]);
    if (flag == "--max-workers") max_workers = std::stoul(argv[i + 1]);
    if (flag == "--io-threads") io_threads = std::stoul(argv[i + 1]);
  }
  if (log_file.empty()) {
    std::fprintf(stderr, "--log-file is required\n");
    return 1;
  }
  auto log_setup = platform::logging::ConfigureDefaultLogger(
      log_file, {log_level}, {.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "NO_COLOR") return "1";
        return std::nullopt;
      }});
  if (!log_setup.ok()) {
    std::fprintf(stderr, "%s\n", log_setup.error().Message().c_str());
    return 1;
  }

  httpserver::Router router;
  router.Use(middleware::LocalCORS());
  router.Use(middleware::SidecarToken(token, ""));
  router.Use(middleware::Edition(""));
  router.Use(middleware::RequestID());
  router.Use(middleware::RequestLogger());
  router.Use(middleware::Recovery(middleware::RecoveryLogger(response::Error)));
  router.Use(middleware::WebCapabilities(false));
  router.Use(middleware::DebugRouteGate());
  router.Use(middleware::WebAgentBridge(false, nullptr));
  router.Use(middleware::WebAccount(false, nullptr, nullptr, {}));
  routes::APIGroups groups = routes::OpenAPIGroups(router, routes::Handlers{});
  groups.api.Get("/health",
                 [](httpserver::Request& req, httpserver::ResponseWriter& w) {
                   response::OK(req, w, Health{"ok", "bench"});
                 },
                 {.on_loop = true});
  groups.api.Get("/events", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    httpserver::EventStream stream(req, w, {.keep_alive = std::chrono::seconds(15)});
    if (stream.Open() || stream.Send({.event = "ready", .data = "{}"})) return;
    req.Context().WaitFor(std::chrono::hours(24));
  });
  router.NoRoute([](httpserver::Request& req, httpserver::ResponseWriter& w) {
    response::Error(req, w, 404, "api route not found");
  });
  if (Error err = router.Err()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }

  httpserver::ServerOptions options;
  options.max_connections = max_connections;
  options.max_workers = max_workers;
  options.io_threads = io_threads;
  options.on_loop = router.AsLoopCheck();
  httpserver::Server server(router.AsHandler(), options);
  Result<int> port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::jthread serving([&] { server.Serve().Ignore(); });
  std::printf("PORT %d\n", *port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  server.Shutdown(ctx).Ignore();
  serving.join();
  log_setup->close().Ignore();
  return 0;
}
