/*
 * Covers the ways the server is told to stop and what a stop then does: a coordinator that runs
 * its callback once, watchers that turn a signal or the end of an input descriptor into a
 * callback, and the shutdown function applied to a real HTTP server. The coordinator and watcher
 * tests pass small callbacks that count calls or open a Gate. The server tests serve on a loopback
 * port from a second thread, run the shutdown and then look at the application's state, the
 * serving result or the log. Gate waits have a time limit, so a callback that never comes fails an
 * expectation instead of hanging.
 */
#include "services/server/cmd/pluvo-server/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/log_capture.h"
#include "services/server/internal/app/testing/gate.h"
#include "services/server/internal/http/webassets/web_client.h"

namespace pluvo::cmd {
namespace {

using namespace std::chrono_literals;

using app::testing::Gate;

TEST(ShutdownCoordinatorTest, RunsOnceAndEveryCallerWaitsForIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  ShutdownCoordinator coordinator([&] {
    ++runs;
    // Holds the shutdown open so that other callers can arrive in the middle of it. finished is
    // set only afterwards, so a Request that returned early would load false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  EXPECT_FALSE(coordinator.Started());
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each caller its own thread; deferred calls would run one after
    // another inside get() and never overlap.
    callers.push_back(std::async(std::launch::async, [&] {
      coordinator.Request();
      return finished.load();
    }));
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.get()) << "returned before the shutdown ended";
  // A request after the end must return without a second run, which the count of 1 below confirms.
  coordinator.Request();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(coordinator.Started());
}

TEST(ShutdownCoordinatorTest, AThrowingShutdownStillFinishes) {
  // The exception must stay inside the coordinator: if it escaped Request the test would fail
  // there, and if it left the run unfinished WaitDone would never return.
  ShutdownCoordinator coordinator([] { throw std::runtime_error("broken"); });
  httpserver::testing::LogCapture logs;
  coordinator.Request();
  coordinator.WaitDone();
  coordinator.Request();
  EXPECT_TRUE(coordinator.Started());
  EXPECT_TRUE(logs.Find("shutdown failed").has_value());
}

// A null new action makes sigaction only read the current one, so asking changes nothing.
bool DefaultDisposition(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(ShutdownOnSignalsTest, ASignalRequestsTheShutdownAndEndsTheWatching) {
  for (int signo : {SIGINT, SIGTERM}) {
    Gate requested;
    StopFunc stop = ShutdownOnSignals([&] { requested.Open(); });
    EXPECT_FALSE(DefaultDisposition(SIGINT));
    EXPECT_FALSE(DefaultDisposition(SIGTERM));
    // With the default action still in place, this raise would end the test process itself.
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_TRUE(requested.WaitFor(5s)) << signo;
    // A second signal now gets the default action, which ends the process.
    EXPECT_TRUE(DefaultDisposition(SIGINT));
    // Only one signal was raised, yet both are back to default. The checks follow the gate
    // directly, so the restoring has to come before the callback, not after it.
    EXPECT_TRUE(DefaultDisposition(SIGTERM));
    stop();
    stop();
  }
}

TEST(ShutdownOnSignalsTest, StoppingWithoutASignalRequestsNothing) {
  std::atomic<int> requests{0};
  StopFunc stop = ShutdownOnSignals([&] { ++requests; });
  stop();
  EXPECT_TRUE(DefaultDisposition(SIGINT));
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  EXPECT_EQ(requests, 0);
}

TEST(ShutdownOnStdinCloseTest, TheEndOfInputRequestsTheShutdown) {
  int fds[2];
  // The pipe stands in for standard input: closing its last write end is what the reader sees as
  // the end of input.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Gate requested;
  StopFunc stop = ShutdownOnStdinClose(fds[0], [&] { requested.Open(); });
  ASSERT_EQ(::write(fds[1], "ignored input\n", 14), 14);
  EXPECT_FALSE(requested.WaitFor(50ms)) << "input alone asks for nothing";
  ::close(fds[1]);
  EXPECT_TRUE(requested.WaitFor(5s));
  // Stop comes before the read end is closed, so the watcher is ended while its descriptor is
  // still valid.
  stop();
  ::close(fds[0]);
}

TEST(ShutdownOnStdinCloseTest, StopEndsTheReaderWithoutARequest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<int> requests{0};
  StopFunc stop = ShutdownOnStdinClose(fds[0], [&] { ++requests; });
  // The write end is still open here, so the reader has neither data nor an end of input to wake
  // it; stop alone must end it.
  stop();
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(requests, 0);
}

// GET /api/v1/test/stuck holds its request until released, whatever its context says.
class StuckExtension : public http::router::RuntimeExtension {
 public:
  http::router::RuntimeExtensionIdentity Identity() const override { return {"test"}; }
  void RegisterRoutes(httpserver::Router& engine,
                      const http::router::RuntimeExtensionServices&) override {
    engine.Get("/api/v1/test/stuck", [this](httpserver::Request&, httpserver::ResponseWriter& w) {
      entered.Open();
      // The 10 s cap lets the handler return even if a failed test never opens the gate.
      release.WaitFor(10s);
      w.WriteHeader(200);
    });
  }
  // Opened by the handler, so a test knows its request is inside before it starts the shutdown.
  Gate entered;
  Gate release;
};

// Members are destroyed in reverse order, and that order matters: serving_ comes from std::async,
// so its destructor waits for Serve to return while server_ still exists, and the temporary
// directory goes last, after the application that works in it.
class HTTPServerShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  void Serve(std::vector<std::shared_ptr<http::router::RuntimeExtension>> extensions = {}) {
    app::Config config;
    config.workspace_dir = dir_ + "/ws";
    config.runtime_extensions = std::move(extensions);
    Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
    PLUVO_ASSERT_OK(tree);
    Result<std::shared_ptr<app::Application>> made = app::NewApplication(*tree, config);
    PLUVO_ASSERT_OK(made);
    application_ = *made;
    server_ = std::make_unique<httpserver::Server>(application_->Handler());
    // Port 0 lets the system pick a free port. Binding before the serving thread starts means
    // port_ is known once Serve returns.
    Result<int> port = server_->Bind("127.0.0.1", 0);
    PLUVO_ASSERT_OK(port);
    port_ = *port;
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    PLUVO_ASSERT_OK(application_->Start(Context::Background()));
  }

  testsupport::TempDir temp_{"shutdown"};
  std::string dir_;
  std::shared_ptr<app::Application> application_;
  std::unique_ptr<httpserver::Server> server_;
  std::future<Error> serving_;
  int port_ = 0;
};

TEST_F(HTTPServerShutdownTest, ClosesTheApplicationAndStopsServing) {
  Serve();
  auto [serve_ctx, cancel_serve] = WithCancel(Context::Background());
  std::function<void()> shutdown = NewHTTPServerShutdown(cancel_serve, application_, server_.get());
  shutdown();
  EXPECT_TRUE(serve_ctx.Done());
  EXPECT_EQ(application_->State(), app::ApplicationState::kClosed);
  // Waiting with a limit first keeps get() from blocking forever if the server did not stop.
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  PLUVO_EXPECT_OK(serving_.get());
}

TEST_F(HTTPServerShutdownTest, ARequestPastTheLimitIsCutAndTheFailureLogged) {
  auto stuck = std::make_shared<StuckExtension>();
  Serve({stuck});
  auto request = std::async(std::launch::async, [this] {
    httplib::Client client("127.0.0.1", port_);
    // Longer than both the 200 ms limit and the handler's 10 s cap, so a failed result comes from
    // the cut connection and not from the client giving up.
    client.set_read_timeout(std::chrono::seconds(15));
    return static_cast<bool>(client.Get("/api/v1/test/stuck"));
  });
  ASSERT_TRUE(stuck->entered.WaitFor(5s));

  httpserver::testing::LogCapture logs;
  auto [serve_ctx, cancel_serve] = WithCancel(Context::Background());
  std::function<void()> shutdown =
      NewHTTPServerShutdown(cancel_serve, application_, server_.get(), 200ms);
  auto began = std::chrono::steady_clock::now();
  // Runs on its own thread because this one must first see the client cut and then release the
  // handler the shutdown may be waiting for.
  auto done = std::async(std::launch::async, shutdown);
  // The connection is cut after the limit; the handler is let go well after the close
  // has given up waiting for it.
  EXPECT_FALSE(request.get()) << "the client saw its connection cut";
  // With the cut at about 200 ms, the release comes at about 500 ms, clearly past the limit.
  std::this_thread::sleep_for(300ms);
  stuck->release.Open();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  done.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  std::optional<log::Record> record = logs.Find("closing server application");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(httpserver::testing::LogCapture::Attr(*record, "error"), "context deadline exceeded");
  // The close carries on past the limit and ends once the request has returned.
  PLUVO_EXPECT_OK(application_->Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::cmd
