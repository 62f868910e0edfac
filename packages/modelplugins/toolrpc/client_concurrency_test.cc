/*
 * Runs real tool processes through Client while other threads are active. The first test has
 * several threads share one const Client and one host, and checks that events and host calls add
 * up exactly. The second blocks a host callback, cancels from the test thread and expects the
 * caller's own cancellation error back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/toolrpc/client.h"

namespace pluvo::modelplugins::toolrpc {
namespace {

namespace api = pluginapi;

// One host shared by every request: each call streams two events, then answers with a
// number of its own.
class SharedStreamingHost : public api::ToolHost, public api::StreamingToolHost {
 public:
  // Reached from the callback threads of several requests at once, so the counter is atomic and
  // each answer gets a distinct number.
  Result<json::Raw> Call(const Context&, std::string_view, const json::Raw&) override {
    return json::Raw("{\"call\":" + std::to_string(++calls_) + "}");
  }
  Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                   const json::Raw& input,
                                   const api::ToolEventFunc& emit) override {
    PLUVO_TRY(emit(json::Raw("{\"n\":1}")));
    PLUVO_TRY(emit(json::Raw("{\"n\":2}")));
    return Call(ctx, method, input);
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

TEST(ToolRPCClientConcurrencyTest, OneClientServesManyThreads) {
  const Client client{.executable = std::string(PLUVO_TOOLRPC_TESTDATA) + "/tool.py"};
  auto host = std::make_shared<SharedStreamingHost>();
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing by reference works because every thread is joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        api::ToolRequest request{.id = "host_events",
                                 .arguments = json::Raw("{}"),
                                 .scope = {.session_id = "s", .run_id = "r"},
                                 .host = host};
        Result<api::ToolResult> result = client.Execute(Context::Background(), request);
        // A failed request is not counted, so it shows up below as a total that is too low.
        if (!result.ok()) continue;
        const nlohmann::json data = nlohmann::json::parse(result->data.text());
        // Events leaking from one request into another, or arriving out of order, would break this
        // equality.
        if (data["events"] == nlohmann::json::parse(R"([{"n":1},{"n":2}])")) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kCallsEach);
  // With 6 threads of 4 calls each, both totals must be 24: no callback lost and none run twice.
  EXPECT_EQ(host->Calls(), kThreads * kCallsEach);
}

TEST(ToolRPCClientConcurrencyTest, CancelWhileAHostCallbackRuns) {
  // The host blocks until the request's context ends; cancelling the caller must end the
  // callback task, kill the process and return the caller's error.
  class BlockingHost : public api::ToolHost {
   public:
    Result<json::Raw> Call(const Context& ctx, std::string_view, const json::Raw&) override {
      // Set before blocking, so the test cancels only once the callback is really running.
      entered = true;
      ctx.Wait();
      return ctx.Err();
    }
    std::atomic<bool> entered{false};
  };
  auto host = std::make_shared<BlockingHost>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<api::ToolResult> result = Error("not run");
  std::thread call([&, ctx = ctx] {
    result = Client{.executable = std::string(PLUVO_TOOLRPC_TESTDATA) + "/tool.py"}.Execute(
        ctx, api::ToolRequest{.id = "host_call", .arguments = json::Raw("{}"), .host = host});
  });
  // EXPECT rather than ASSERT: an early return here would destroy a joinable thread, which
  // terminates the program.
  EXPECT_TRUE(testsupport::Eventually([&] { return host->entered.load(); }));
  cancel();
  // The join also makes the thread's write to result visible to the check below.
  call.join();
  EXPECT_TRUE(!result.ok() && Is(result.error(), ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::modelplugins::toolrpc
