// TestServer: a Server on 127.0.0.1 at a port the system picks, serving on a thread of
// its own for the life of one test; shutdown waits briefly, then forces.
//
//   httpserver::testing::TestServer server(router.AsHandler());
//   httplib::Client client("127.0.0.1", server.port());
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "packages/base/context.h"
#include "packages/httpserver/server.h"

namespace pluvo::httpserver::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    Result<int> port = server_.Bind("127.0.0.1", 0);
    if (!port.ok()) {
      std::fprintf(stderr, "test server: %s\n", port.error().Message().c_str());
      std::abort();
    }
    port_ = *port;
    thread_ = std::jthread([this] { serve_error_ = server_.Serve(); });
  }
  ~TestServer() { Stop(std::chrono::milliseconds(500)).Ignore(); }

  // Marks the server as stopping, as a shutdown does first, without stopping it.
  void BeginShutdown() { server_.BeginShutdown(); }
  // Shuts down with this grace period; later calls do nothing.
  Error Stop(std::chrono::milliseconds grace) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), grace);
    Error err = Stop(ctx);
    cancel();
    return err;
  }
  // Shuts down with a grace period that lasts until ctx ends.
  Error Stop(const Context& ctx) {
    if (stopped_) return Error();
    stopped_ = true;
    Error err = server_.Shutdown(ctx);
    if (thread_.joinable()) thread_.join();
    return err ? err : serve_error_;
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Server& server() { return server_; }

 private:
  Server server_;
  int port_ = 0;
  Error serve_error_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace pluvo::httpserver::testing
