// Requests, starts and closes from many threads at once; built for the ThreadSanitizer run.
// Requests go straight to the handler so that only the application's own synchronisation
// is under test.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

// Thousands of refused requests would each log a line; none of them is of interest here.
class QuietLog {
 public:
  // The member initialiser saves the current default logger before the body replaces it; once
  // SetDefault has run, the old one could no longer be read back. The level is set one above
  // kError, so that error records are dropped too, and the writer discards whatever text it is
  // given and reports success.
  QuietLog() : previous_(log::Default()) {
    log::SetDefault(log::Logger(
        log::NewJSONHandler([](std::string_view) { return Error(); }, log::kError + 1)));
  }
  // Puts the saved logger back at the end of the scope, so that later tests in this process log as
  // before.
  ~QuietLog() { log::SetDefault(previous_); }

 private:
  log::Logger previous_;
};

// Accepts each write and flush and keeps nothing, so the response never fails on its output side.
class DiscardSink final : public httpserver::internal::ResponseSink {
 public:
  bool Send(std::string_view) override { return true; }
  bool Flush() override { return true; }
  void Broken() override {}
};

// The status the application answers a GET of path with.
int Call(Application& app, const std::string& path) {
  httpserver::internal::RequestInit init;
  init.method = "GET";
  init.path = path;
  init.target = path;
  init.proto = "HTTP/1.1";
  init.headers.Set("Host", "127.0.0.1");
  init.remote_addr = "127.0.0.1";
  init.context = Context::Background();
  httpserver::Request req(std::move(init));
  DiscardSink sink;
  httpserver::ResponseWriter w({.sink = &sink});
  app.ServeHTTP(req, w);
  // The body is of no interest, so the result of finishing is dropped and just the status is read.
  w.Finish().Ignore();
  return w.Status();
}

// Uses the EXPECT forms because gtest's ASSERT forms need a function that returns void.
std::shared_ptr<Application> Make(const Config& config) {
  Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
  PLUVO_EXPECT_OK(tree);
  Result<std::shared_ptr<Application>> made = NewApplication(*tree, config);
  PLUVO_EXPECT_OK(made);
  return *made;
}

TEST_F(AppTest, RequestsRacingStartAndCloseGetAnAnswerOfTheirState) {
  QuietLog quiet;
  std::shared_ptr<Application> app = Make(BaseConfig());
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> reached_router{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The rest is captured by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      const bool health = i % 2 == 0;
      const std::string path = health ? "/api/v1/health" : "/api/v1/no-such-route";
      while (!stop) {
        int status = Call(*app, path);
        // A 404 can only come from the started router, and so can a 200 on the health path. A 503
        // is the proper answer before the start and after the close and is not counted; anything
        // else is a wrong answer.
        if (status == 404 || (health && status == 200)) {
          ++reached_router;
        } else if (status != 503) {
          ++unexpected;
        }
      }
    });
  }
  // Gives the clients time to hit the application while it is still new; the second sleep does the
  // same for the closed state.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PLUVO_ASSERT_OK(app->Start(Context::Background()));
  // Close only once requests have reached the started router, so every state is raced.
  PLUVO_EXPECT_EVENTUALLY(reached_router.load() >= 6);
  PLUVO_ASSERT_OK(app->Close(Context::Background()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the joins, since the client loops end only on this flag.
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(reached_router, 0);
  EXPECT_EQ(app->State(), ApplicationState::kClosed);
}

// Start may lose the race and report the state or a cancelled context, but Close has to succeed
// for each caller.
TEST_F(AppTest, ConcurrentStartsAndClosesSettleOnce) {
  std::shared_ptr<Application> app = Make(BaseConfig());
  std::vector<std::future<Error>> starts;
  std::vector<std::future<Error>> closes;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a thread per call; a deferred call would run inside get(), one after
    // another, and race nothing.
    starts.push_back(
        std::async(std::launch::async, [&] { return app->Start(Context::Background()); }));
    closes.push_back(
        std::async(std::launch::async, [&] { return app->Close(Context::Background()); }));
  }
  for (auto& start : starts) {
    Error err = start.get();
    if (err) {
      const std::string text = err.Message();
      EXPECT_TRUE(text.find("application is") != std::string::npos ||
                  text.find("context canceled") != std::string::npos)
          << text;
    }
  }
  for (auto& close : closes) PLUVO_EXPECT_OK(close.get());
  EXPECT_EQ(app->State(), ApplicationState::kClosed);
  EXPECT_EQ(app->host().State(), kernel::HostState::kStopped);
}

TEST_F(AppTest, CloseWaitsForEveryBackgroundLoop) {
  std::shared_ptr<Application> app = Make(BaseConfig());
  PLUVO_ASSERT_OK(app->Start(Context::Background()));
  std::atomic<int> running{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Four threads with ten loops each make 40 registrations. A loop lowers the count only
        // after its context has ended, so a zero after Close means that no loop which began is
        // still running.
        app->RunBackground([&](const Context& ctx) {
          ++running;
          ctx.Wait();
          --running;
        });
      }
    });
  }
  // Joined before the close, so that all registrations have been made by then.
  for (std::thread& t : starters) t.join();
  PLUVO_ASSERT_OK(app->Close(Context::Background()));
  EXPECT_EQ(running, 0);
}

}  // namespace
}  // namespace pluvo::app
